// Until the Windows services exist: no administrator, no supported version,
// no shell folders, English.
#include "Win32/SystemServices.h"

namespace Vardmoor {

bool IsUserAdministrator() { return false; }
bool IsSupportedOS() { return false; }
std::string GetDesktopFolder() { return ""; }
std::string GetStartMenuFolder() { return ""; }
std::string GetUserStartMenuFolder() { return ""; }
std::string GetUserLanguageName() { return "English"; }

}  // namespace Vardmoor
