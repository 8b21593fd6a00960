// The end of disc: the disc's folder and record are forgotten.
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class CloseCD : public ScopeOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateIgnoringAttributes<CloseCD>(result, operation, attributes);
    }
    InstallResult Execute() override
    {
        g_installerState.sourcePath.clear();
        g_installerState.ClearCurrentDisc();
        return InstallResult();
    }
};
VARDMOOR_REGISTER_OPERATION(CloseCD);

}  // namespace Vardmoor
