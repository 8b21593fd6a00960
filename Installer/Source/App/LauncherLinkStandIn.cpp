// Until the launcher link exists: no launcher is ever reached.
#include "App/InstallerEngine.h"

namespace Vardmoor {

namespace {
bool g_toolsPatching = false;
}  // namespace

bool InstallerEngine::ConnectLauncher(bool asked, uint16_t, bool toolsPatching)
{
    g_toolsPatching = toolsPatching;
    return !asked;
}

bool InstallerEngine::IsToolsPatching() { return g_toolsPatching; }

}  // namespace Vardmoor
