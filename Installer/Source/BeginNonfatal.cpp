// nonfatal: inside it, an ERROR of Execute is logged as a MESSAGE and the
// phase goes on.
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class BeginNonfatal : public ScopeOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateWithoutAttributes<BeginNonfatal>(result, operation, attributes, "BeginNonfatal");
    }
    InstallResult Execute() override
    {
        g_installerState.EnterNonfatalBlock();
        return InstallResult();
    }
};
VARDMOOR_REGISTER_OPERATION(BeginNonfatal);

}  // namespace Vardmoor
