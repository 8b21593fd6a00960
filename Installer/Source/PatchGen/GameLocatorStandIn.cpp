// Until the game locator exists, the uninstall folder is the destination.
#include "PatchGen/GameLocator.h"

#include "App/InstallerState.h"

namespace Vardmoor {

std::string GetUninstallFolder()
{
    return g_installerState.destination;
}

}  // namespace Vardmoor
