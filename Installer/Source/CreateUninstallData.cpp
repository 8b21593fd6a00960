// create_uninstall_data: a new uninstall record from the change list, with
// the install's localized texts and the undo lines other operations queued.
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "FileOperation.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "UninstallRecord.h"

namespace Vardmoor {

class CreateUninstallData : public UninstallRecordOperation {
public:
    CreateUninstallData() : UninstallRecordOperation("CreateUninstallData") {}
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateRecordOperation<CreateUninstallData>(result, operation, attributes);
    }

    // Without the game folder (no record location) nothing is written: a
    // relative path would fail the whole install.
    InstallResult ConflictCheck() override
    {
        if (g_installerState.targetPath.empty())
            return InstallResult();
        std::string file;
        InstallResult r = JoinPath(g_installerState.targetPath, path, &file);
        if (r.IsFailure())
            return r;
        return g_conflictManager.AddFileOrWarn(uint32_t(g_installerState.pass), file, &DeferUninstallInfo,
                                               ReplaceConflictResolution, false);
    }
    InstallResult Execute() override
    {
        if (g_installerState.targetPath.empty())
            return InstallResult();
        std::string file;
        InstallResult refused = JoinPath(g_installerState.targetPath, path, &file);
        if (refused.IsFailure())
            return refused;
        const uint32_t pass = uint32_t(g_installerState.pass);
        std::string working = g_conflictManager.GetWorkingPath(pass, file);
        // Made anew through the checked path, and written through the handle
        // checked: whatever took the placeholder's name is neither written
        // through nor kept.
        LineWriter writer;
        InstallResult result = writer.Create(working, 0, RecordBase(pass, file));
        if (result.severity >= InstallResult::ERROR)
            return result;
        g_conflictManager.NoteWorkingFileMade(pass, file, writer.GetIOUnit()->GetFile());
        result.Merge(writer.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
        result.Merge(writer.WriteLine("<uninstall product=\"" +
                                      EscapeXML(InstallerProductData.Substitute("{ProductName}")) + "\">"));
        result.Merge(writer.WriteLine("<localization>"));
        result.Merge(InstallerLocalization.WriteTable(writer));
        result.Merge(writer.WriteLine("</localization>"));
        ChangeMap files, folders;
        ChangeSet removedFiles, removedFolders;
        g_conflictManager.GetChanges(files, files, removedFiles, folders, folders, removedFolders);
        result.Merge(WriteUninstallEntries(writer, files, folders));
        for (const std::string& line : g_installerState.uninstallLines)
            result.Merge(writer.WriteLine(line));
        result.Merge(writer.WriteLine("</uninstall>"));
        result.Merge(writer.Close());
        return result;
    }

};
VARDMOOR_REGISTER_OPERATION(CreateUninstallData);

}  // namespace Vardmoor
