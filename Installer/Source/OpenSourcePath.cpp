// The start of source: the run state's source folder.
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class OpenSourcePath : public OpenSourceOrTargetPath {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreatePath<OpenSourcePath>(result, operation, attributes);
    }
    void SetPath(const std::string& folder) override { g_installerState.sourcePath = folder; }
};
VARDMOOR_REGISTER_OPERATION(OpenSourcePath);

}  // namespace Vardmoor
