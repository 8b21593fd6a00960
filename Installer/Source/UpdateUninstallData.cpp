// update_uninstall_data: the existing uninstall record rewritten with what
// this install adds and removes; nothing when there is none yet. Never fails
// an install, and never leaves it without its old record: when the old one
// cannot be read or the new one cannot be written, the old bytes are what
// the working file gets.
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "FileOperation.h"
#include "UninstallRecord.h"

namespace Vardmoor {

class UpdateUninstallData : public UninstallRecordOperation {
public:
    UpdateUninstallData() : UninstallRecordOperation("UpdateUninstallData") {}
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateRecordOperation<UpdateUninstallData>(result, operation, attributes);
    }

    InstallResult ConflictCheck() override
    {
        nothingToUpdate = true;
        const std::string& target = g_installerState.targetPath;
        if (target.empty())
            return InstallResult();
        uint32_t pass = uint32_t(g_installerState.pass);
        std::string file;
        InstallResult refused = JoinPath(target, path, &file);
        if (refused.IsFailure())
            return refused;
        if (g_conflictManager.GetObjectKindBefore(pass, file) != ObjectKind::file)
            return InstallResult();
        nothingToUpdate = false;
        return g_conflictManager.AddFileOrWarn(pass, file, &DeferUninstallInfo, ReplaceConflictResolution, false);
    }
    InstallResult Execute() override
    {
        if (nothingToUpdate)
            return InstallResult();
        uint32_t pass = uint32_t(g_installerState.pass);
        std::string file;
        InstallResult refused = JoinPath(g_installerState.targetPath, path, &file);
        if (refused.IsFailure())
            return refused;
        std::string old = g_conflictManager.GetWorkingPathAtPassStart(pass, file);
        std::string working = g_conflictManager.GetWorkingPath(pass, file);
        // The whole new record collects in the updater's buffer while the
        // old one is read: no file is open yet.
        UninstallXMLUpdater updater(g_conflictManager);
        InstallResult result = updater.LoadFromFile(old);
        if (result.severity < InstallResult::ERROR) {
            result.Merge(updater.Create(working));
            if (result.severity < InstallResult::ERROR)
                result.Merge(updater.Close());
        }
        if (result.severity >= InstallResult::ERROR) {
            updater.InstallerFile::Close();
            KeepOldRecord(old, working);
            result.severity = InstallResult::WARNING;
        }
        return result;
    }

    bool nothingToUpdate = false;

private:
    // The old record's bytes in the working file; when even that fails the
    // working file stays as it is.
    static void KeepOldRecord(const std::string& old, const std::string& working)
    {
        std::vector<uint8_t> bytes;
        if (ReadFileIntoBuffer(old, bytes).severity >= InstallResult::ERROR)
            return;
        InstallerFile copy;
        if (copy.Create(working).severity >= InstallResult::ERROR)
            return;
        if (!bytes.empty())
            copy.Overwrite(0, uint32_t(bytes.size()), bytes.data());
        copy.Close();
    }
};
VARDMOOR_REGISTER_OPERATION(UpdateUninstallData);

}  // namespace Vardmoor
