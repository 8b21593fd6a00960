// create_folder: a folder in the destination, registered with the conflict
// manager in ConflictCheck, which makes it at its working name and renames
// it into place at the commit. The element also says how the uninstall
// record treats the folder and how a conflict is resolved.
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "FileOperation.h"

namespace Vardmoor {

class CreateFolder : public FileOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<CreateFolder> table{
            {"path", TextAttribute(&CreateFolder::path)},
            {"conflict", ParsedAttribute(&CreateFolder::conflict, &ConflictResolution::Parse)},
            {"uninstall", ParsedAttribute(&CreateFolder::uninstall, &UninstallInfo::SetUninstallType)},
            {"option_message", [](CreateFolder& op, const char* v) {
                 op.uninstall.optionMessage = SubstituteAttribute(v);
                 return InstallResult();
             }},
        };
        CreateOperation(result, operation, attributes, table);
    }

    InstallResult Validate() override { return uninstall.ValidateForFolder(); }
    // The path follows the target folder directly: no separator is added.
    InstallResult ConflictCheck() override
    {
        std::string full;
        InstallResult r = JoinPath(g_installerState.targetPath, path, &full);
        if (r.IsFailure())
            return r;
        return g_conflictManager.AddFolderOrWarn(uint32_t(g_installerState.pass), full, &uninstall, conflict, false);
    }
    InstallResult Preflight() override { return InstallResult(); }
    InstallResult Execute() override { return InstallResult(); }

    ConflictResolution conflict;
    std::string path;
    UninstallInfo uninstall;
};
VARDMOOR_REGISTER_OPERATION(CreateFolder);

}  // namespace Vardmoor
