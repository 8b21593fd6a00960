/*
 * Empties the base path in the shared installer state when executed; no earlier value is put back,
 * so a nested base path would not survive.
 */
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class CloseBasePath : public ScopeOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateIgnoringAttributes<CloseBasePath>(result, operation, attributes);
    }
    InstallResult Execute() override
    {
        g_installerState.basePath.clear();
        return InstallResult();
    }
};
VARDMOOR_REGISTER_OPERATION(CloseBasePath);

}  // namespace Vardmoor
