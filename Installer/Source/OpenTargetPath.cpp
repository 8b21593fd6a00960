// The start of target: the run state's target folder.
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class OpenTargetPath : public OpenSourceOrTargetPath {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreatePath<OpenTargetPath>(result, operation, attributes);
    }
    void SetPath(const std::string& folder) override { g_installerState.targetPath = folder; }
};
VARDMOOR_REGISTER_OPERATION(OpenTargetPath);

}  // namespace Vardmoor
