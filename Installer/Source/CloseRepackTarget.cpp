// The end of repack_into: the current target is finished and released in
// every phase but Validate (the phases in which repack_into opens one).
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class CloseRepackTarget : public ScopeOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateIgnoringAttributes<CloseRepackTarget>(result, operation, attributes);
    }
    InstallResult ComputeCost() override
    {
        weight = 0;
        bytes = 0;
        return g_installerState.CloseRepackTarget();
    }
    InstallResult ConflictCheck() override { return g_installerState.CloseRepackTarget(); }
    InstallResult Preflight() override { return g_installerState.CloseRepackTarget(); }
    InstallResult Execute() override { return g_installerState.CloseRepackTarget(); }
    InstallResult Postflight() override { return g_installerState.CloseRepackTarget(); }
};
VARDMOOR_REGISTER_OPERATION(CloseRepackTarget);

}  // namespace Vardmoor
