// Until replacement installers exist: there is never a newer one.
#include "App/ReplacementInstaller.h"

namespace Vardmoor {

bool LaunchNewerReplacementInstaller() { return false; }
void StartReplacementDownload() {}

}  // namespace Vardmoor
