// pass: the operations after it belong to the next install pass. The number
// rises in every phase, so an operation sees the same pass in all six.
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class OpenPass : public ScopeOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateWithoutAttributes<OpenPass>(result, operation, attributes, "OpenPass");
    }
    InstallResult Validate() override { return Next(); }
    InstallResult ComputeCost() override { return Next(); }
    InstallResult ConflictCheck() override { return Next(); }
    InstallResult Preflight() override { return Next(); }
    InstallResult Execute() override { return Next(); }
    InstallResult Postflight() override { return Next(); }

private:
    static InstallResult Next()
    {
        ++g_installerState.pass;
        return InstallResult();
    }
};
VARDMOOR_REGISTER_OPERATION(OpenPass);

}  // namespace Vardmoor
