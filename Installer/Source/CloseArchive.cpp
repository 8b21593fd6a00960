// The end of archive: the archive opened last, on either channel, is closed.
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class CloseArchive : public ScopeOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateIgnoringAttributes<CloseArchive>(result, operation, attributes);
    }
    InstallResult Execute() override { return g_installerState.PopArchive(); }
};
VARDMOOR_REGISTER_OPERATION(CloseArchive);

}  // namespace Vardmoor
