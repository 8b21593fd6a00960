// The end of multipass_install (and of install): the install log file is
// planned like any other file, written after the commit, and Postflight
// reports success.
#include "App/InstallLog.h"
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class FinishInstall : public ScopeOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateIgnoringAttributes<FinishInstall>(result, operation, attributes);
    }

    InstallResult ConflictCheck() override
    {
        std::string path = GetInstallLogPath();
        if (path.empty())
            return InstallResult();
        // At the pass the install ends in: a fixed pass 1 would come after the
        // requests of later passes of a multipass install, out of the order
        // the conflict manager relies on. An install without passes ends at 0,
        // where no file may be registered: the log then belongs to pass 1.
        uint32_t pass = g_installerState.pass > 0 ? uint32_t(g_installerState.pass) : 1;
        InstallResult result =
            g_conflictManager.AddFileOrWarn(pass, path, &DefaultUninstallInfo, ReplaceConflictResolution, true);
        // Written at the end of the run, whole, through its ".new" name.
        g_conflictManager.WriteAfterCommit(pass, path);
        return result;
    }

    InstallResult Postflight() override { return InstallResult::MakeMessage(FormatLocalized("{InstallSuccessful}")); }
};
VARDMOOR_REGISTER_OPERATION(FinishInstall);

}  // namespace Vardmoor
