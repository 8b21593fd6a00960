// The end of source.
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class CloseSourcePath : public CloseSourceOrTargetPath {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateIgnoringAttributes<CloseSourcePath>(result, operation, attributes);
    }
    InstallResult SetPath() override
    {
        // CloseCD empties this same field, so source and disc share one slot: after either ends,
        // no source path is set, and no earlier one returns.
        g_installerState.sourcePath.clear();
        return InstallResult();
    }
};
VARDMOOR_REGISTER_OPERATION(CloseSourcePath);

}  // namespace Vardmoor
