// Where the game that a patch updates is installed.
#pragma once
#include <string>

namespace Vardmoor {

// The uninstall folder the game locator found, ending with '\'. Stand-in in
// PatchGen/GameLocatorStandIn.cpp until the locator is built: the run's
// destination.
std::string GetUninstallFolder();

}  // namespace Vardmoor
