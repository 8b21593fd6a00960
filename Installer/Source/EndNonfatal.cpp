/*
 * Ends a nonfatal block when the run reaches its closing tag: Execute changes only the shared
 * installer state, and it reports a default result.
 */
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class EndNonfatal : public ScopeOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateIgnoringAttributes<EndNonfatal>(result, operation, attributes);
    }
    InstallResult Execute() override
    {
        g_installerState.LeaveNonfatalBlock();
        return InstallResult();
    }
};
VARDMOOR_REGISTER_OPERATION(EndNonfatal);

}  // namespace Vardmoor
