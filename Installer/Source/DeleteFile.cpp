// delete: a file, an empty folder or a whole tree removed from the target
// (or, for the deprecated move, the source) folder. Only registered in
// ConflictCheck: the conflict manager moves the item aside at the commit and
// deletes it once the install has succeeded. A warning text is reported
// whenever the deletion is planned.
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "FileOperation.h"
#include "InstallerStrings.h"

namespace Vardmoor {

class DeleteFile : public FileOperation {
public:
    enum Kind : int32_t { file = 0, folder = 1, recursive_folder = 2 };

    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<DeleteFile> table{
            {"type", &DeleteFile::SetType},
            {"path", TextAttribute(&DeleteFile::path)},
            {"warning", [](DeleteFile& op, const char* v) {
                 op.warning = InstallResult::MakeWarning(SubstituteAttribute(v));
                 return InstallResult();
             }},
            {"optional", BoolAttribute(&DeleteFile::optional)},
            {"__use_source_path__", BoolAttribute(&DeleteFile::useSourcePath)},
        };
        CreateOperation(result, operation, attributes, table);
    }
    // The keyword as written, never substituted.
    InstallResult SetType(const char* value)
    {
        static const KeywordTable kinds{{"file", file}, {"folder", folder}, {"recursive_folder", recursive_folder}};
        if (kinds.Lookup(value, &kind))
            return InstallResult();
        return InstallResult::MakeError(FormatText("Unrecognized delete type \"%s\". (DeleteFile::SetType)", value));
    }

    // A folder without a path is the base folder itself.
    InstallResult Validate() override
    {
        if (!path.empty() || kind != file)
            return InstallResult();
        return InstallResult::MakeError(FormatLocalized("Path not specified. {ContactTechSupport} (DeleteFile::Validate)"));
    }
    InstallResult ComputeCost() override
    {
        weight = 1024;
        bytes = 0;
        return InstallResult();
    }
    InstallResult ConflictCheck() override
    {
        ConflictManager& manager = g_conflictManager;
        uint32_t pass = uint32_t(g_installerState.pass);
        std::string full;
        InstallResult refused =
            JoinPath(useSourcePath ? g_installerState.sourcePath : g_installerState.targetPath, path, &full);
        if (refused.IsFailure())
            return refused;
        InstallResult result = warning;
        if (kind == file) {
            if (optional && manager.GetObjectKindAfter(pass, full) != ObjectKind::file)
                return InstallResult();
            result.Merge(manager.DeleteFile(pass, full));
            return result;
        }
        if (kind == folder) {
            bool empty = true;
            result.Merge(manager.IsFolderEmptyAfterPass(pass, full, &empty));
            if (result.severity >= InstallResult::ERROR || !empty) {
                if (optional)
                    return InstallResult();
                if (empty)
                    return result;  // the emptiness test itself failed
                return InstallResult::MakeError(
                    FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} (DeleteFile::ConflictCheck/not empty)",
                                    ToBackslashes(full).c_str()));
            }
        } else if (kind != recursive_folder) {
            return result;
        }
        if (optional && manager.GetObjectKindAfter(pass, full) != ObjectKind::folder)
            return InstallResult();
        result.Merge(manager.DeleteFolder(pass, full));
        return result;
    }
    InstallResult Execute() override { return InstallResult(); }

    std::string path;
    InstallResult warning;
    bool optional = false;
    bool useSourcePath = false;
    int32_t kind = file;
};
VARDMOOR_REGISTER_OPERATION(DeleteFile);

}  // namespace Vardmoor
