// What the Windows services' own tests reach below the public header.
#pragma once
#include <windows.h>

namespace Vardmoor {

// The current access list with the Users group's modify entry merged in
// (SetEntriesInAclW); *merged is freed with LocalFree. The Win32 code.
DWORD MergeUsersModifyAccess(PACL current, PACL* merged);

}  // namespace Vardmoor
