// Until the install flow exists: a run has nothing to install and ends at
// once, which closes the program as the end of a run does.
#include "App/InstallerEngine.h"
#include "Win32/MainWindow.h"

namespace Vardmoor {

void InstallerEngine::Start(const std::string&)
{
    PostCloseMainWindow();
}

}  // namespace Vardmoor
