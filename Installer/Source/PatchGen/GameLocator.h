// Where the game that a patch updates is installed.
#pragma once
#include <string>

namespace Vardmoor {

// The uninstall folder the game locator found, ending with '\'; empty when
// the product names no uninstall value, the value is missing, or a test
// build emptied it.
std::string GetUninstallFolder();

}  // namespace Vardmoor
