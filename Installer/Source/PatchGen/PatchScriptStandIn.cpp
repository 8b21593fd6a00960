// Until the patch-script generator exists: the installer runs the script
// its archive carries.
#include "PatchGen/PatchScript.h"

namespace Vardmoor {

InstallResult GeneratePatchScript(ArchiveHandle, int) { return InstallResult(); }

}  // namespace Vardmoor
