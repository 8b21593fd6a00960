// The end of target.
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class CloseTargetPath : public CloseSourceOrTargetPath {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateIgnoringAttributes<CloseTargetPath>(result, operation, attributes);
    }
    InstallResult SetPath() override
    {
        // Only the target is emptied here: sourcePath and basePath keep their values, and the
        // phases that call SetPath are left to the base class.
        g_installerState.targetPath.clear();
        return InstallResult();
    }
};
VARDMOOR_REGISTER_OPERATION(CloseTargetPath);

}  // namespace Vardmoor
