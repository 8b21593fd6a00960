// must_exist: refuses or warns about an install whose target lacks a file
// or folder the product needs. Tested on the disk in ConflictCheck, after
// the location is chosen and before anything changes; archives are open
// only in Execute, so no archive is consulted.
#include "FileOperation.h"
#include "App/InstallerState.h"
#include "InstallerStrings.h"
#include "System/File/File.h"

namespace Vardmoor {

// The setters collect the attributes, Validate settles what a missing item will report, and
// ConflictCheck only chooses between that result and success.
class MustExist : public FileOperation {
public:
    // The value none marks a type that was not given or not recognized; Validate refuses it.
    enum ItemType : int32_t { none = 0, file = 1, folder = 2 };

    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<MustExist> table{
            {"path", TextAttribute(&MustExist::path)},
            {"type", &MustExist::SetItemType},
            {"warning", &MustExist::SetWarning},
            {"error", &MustExist::SetError},
        };
        CreateOperation(result, operation, attributes, table);
    }
    // The keyword is looked up as written, without the symbol substitution the two texts get.
    InstallResult SetItemType(const char* value)
    {
        static const KeywordTable types{{"file", file}, {"folder", folder}};
        if (types.Lookup(value, &itemType))
            return InstallResult();
        return InstallResult::MakeError(FormatLocalized(
            "Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)", value));
    }
    // Writes the same field as SetError, so of the two attributes the later one replaces the
    // earlier, severity included.
    InstallResult SetWarning(const char* value)
    {
        missing = InstallResult::MakeWarning(SubstituteAttribute(value));
        return InstallResult();
    }
    InstallResult SetError(const char* value)
    {
        missing = InstallResult::MakeError(SubstituteAttribute(value));
        return InstallResult();
    }

    InstallResult Validate() override
    {
        if (path.empty())
            return InstallResult::MakeError(
                FormatLocalized("Path not specified. {ContactTechSupport} (MustExist::Validate)"));
        if (itemType == none)
            return InstallResult::MakeError(
                FormatLocalized("Type not specified. {ContactTechSupport} (MustExist::Validate)"));
        // Neither setter ran if the severity is still SUCCESS. The standard error is built here
        // and not during parsing, because it needs both path and type, which may come in either
        // order. An own text counts as given even when empty, since the severity decides.
        if (missing.severity < InstallResult::WARNING)
            missing = InstallResult::MakeError(FormatLocalized(
                itemType == file ? "{RequiredFile%sMissing}" : "{RequiredFolder%sMissing}", ToBackslashes(path).c_str()));
        return InstallResult();
    }
    InstallResult ConflictCheck() override
    {
        std::string full;
        // A path that cannot be joined to the target returns its own failure, even if the script
        // asked only for a warning.
        InstallResult refused = JoinPath(g_installerState.targetPath, path, &full);
        if (refused.IsFailure())
            return refused;
        // Any type but file is tested as a folder, which relies on Validate having refused none.
        bool present = itemType == file ? File::IsRegularFile(full.c_str()) : File::IsDirectory(full.c_str());
        return present ? InstallResult() : missing;
    }
    InstallResult Execute() override { return InstallResult(); }

    std::string path;
    int32_t itemType = none;
    // What ConflictCheck returns for an absent item; it reads as success until a setter or
    // Validate fills it.
    InstallResult missing;
};
VARDMOOR_REGISTER_OPERATION(MustExist);

}  // namespace Vardmoor
