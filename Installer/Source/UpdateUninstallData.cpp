// update_uninstall_data: the existing uninstall record rewritten with what
// this install adds and removes; nothing when there is none yet. Never fails
// an install, and never leaves it without its old record: when the old one
// cannot be read or the new one cannot be written, the old bytes are what
// the working file gets, or else the old record stays in place.
#include <algorithm>

#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "FileOperation.h"
#include "InstallerStrings.h"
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
        const std::string base = RecordBase(pass, file);
        // The old record is read through the checked path, a second name of
        // it too, never what a link there leads to; the new one is made anew
        // and written as the old one is read, so that neither is ever held
        // whole. A record past the bound is not read at all.
        UninstallXMLUpdater updater(g_conflictManager);
        InstallerFile record;
        bool tooLarge = false;
        InstallResult result = record.OpenToRead(old, base);
        if (!result.IsFailure())
            result = CheckSize(record, old, &tooLarge);
        if (!result.IsFailure()) {
            result = updater.Create(working, 0, base);
            if (!result.IsFailure()) {
                g_conflictManager.NoteWorkingFileMade(pass, file, updater.GetIOUnit()->GetFile());
                result = updater.InternalLoad(record.GetIOUnit(), old);
                if (result.severity < InstallResult::ERROR)
                    result.Merge(updater.Close());
            }
        }
        if (result.severity >= InstallResult::ERROR) {
            updater.InstallerFile::Close();
            // The working name gets the old record's bytes in place of a
            // rewrite cut short, or else the file is withdrawn (the old record
            // unread, or a link there that cannot go): the commit then leaves
            // the old record where it is and moves nothing another put there.
            // A record past the bound is left where it is rather than copied,
            // where it can be.
            InstallResult withdrawn;
            auto keep = [&] { return KeepOldRecord(record, pass, file, working, base); };
            auto withdraw = [&] { return g_conflictManager.WithdrawFile(pass, file, &withdrawn); };
            bool kept = tooLarge && withdraw();
            if (!kept)
                kept = keep();
            if (!kept && !tooLarge)
                withdraw();
            result.Merge(withdrawn);
            result.severity = InstallResult::WARNING;
        }
        return result;
    }

    bool nothingToUpdate = false;

private:
    // ERROR "The file \"<old>\" is larger than <bound> bytes." past the
    // bound (also at 4 GiB or more, which reads as 0xFFFFFFFF).
    static InstallResult CheckSize(InstallerFile& record, const std::string& old, bool* tooLarge)
    {
        uint32_t size = 0;
        InstallResult result = record.GetFileSize(&size);
        if (result.severity >= InstallResult::ERROR || size <= UninstallRecordBound())
            return result;
        *tooLarge = true;
        return InstallResult::MakeError(FormatLocalized(
            "The file \"%s\" is larger than %u bytes. {ContactTechSupport} (UpdateUninstallData::Execute)",
            ToBackslashes(old).c_str(), UninstallRecordBound()));
    }

    // The old record's bytes in the working file, made anew; false when they
    // are not all there.
    static bool KeepOldRecord(InstallerFile& old, uint32_t pass, const std::string& file, const std::string& working,
                              const std::string& base)
    {
        constexpr uint32_t Block = 0x10000;
        uint32_t size = 0;
        InstallerFile copy;
        if (!old.IsOpen() || old.GetFileSize(&size).severity != InstallResult::SUCCESS ||
            copy.Create(working, 0, base).severity >= InstallResult::ERROR)
            return false;
        g_conflictManager.NoteWorkingFileMade(pass, file, copy.GetIOUnit()->GetFile());
        std::vector<uint8_t> bytes(std::min(size, Block));
        for (uint32_t at = 0; at < size; at += std::min(size - at, Block)) {
            uint32_t length = std::min(size - at, Block);
            if (old.Read(at, length, bytes.data()).IsFailure() || copy.Overwrite(at, length, bytes.data()).IsFailure())
                return false;
        }
        return !copy.Close().IsFailure();
    }
};
VARDMOOR_REGISTER_OPERATION(UpdateUninstallData);

}  // namespace Vardmoor
