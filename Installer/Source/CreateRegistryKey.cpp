// registry_key: one registry value written after the commit (a text, a
// number, or a path inside the installed files), and, from Validate, the
// uninstall record's line that removes it again.
#include "FileOperation.h"
#include "App/InstallerState.h"
#include "InstallerStrings.h"
#include "Win32/Registry.h"

namespace Vardmoor {

// Collects a key name, a value name, a scope and a typed value from the element's attributes, then
// carries them through the install steps in three fields: flags, kind, and either text or number.
// The setters run while attributes are parsed, and Validate turns down an element whose scope,
// kind or names are still unset. ConflictCheck tests a path value early, Execute changes nothing,
// and Postflight does the write, choosing the registry call by kind.
class CreateRegistryKey : public FileOperation {
public:
    // Zero is kept for "no value attribute seen", which Validate tests for. The two target kinds
    // are handled alike in ConflictCheck and Postflight.
    enum ValueKind : int32_t { unspecified = 0, string = 1, dword = 2, target_path = 3, target_alias = 4 };

    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<CreateRegistryKey> table{
            {"key_name", TextAttribute(&CreateRegistryKey::keyName)},
            {"value_name", TextAttribute(&CreateRegistryKey::valueName)},
            {"where", &CreateRegistryKey::SetRegistryDestination},
            {"string", [](CreateRegistryKey& op, const char* v) { return op.SetText(v, string); }},
            {"dword", &CreateRegistryKey::SetDword},
            {"target_path", [](CreateRegistryKey& op, const char* v) { return op.SetText(v, target_path); }},
            {"target_alias", [](CreateRegistryKey& op, const char* v) { return op.SetText(v, target_alias); }},
        };
        CreateOperation(result, operation, attributes, table);
    }
    // The keyword as written, never substituted.
    InstallResult SetRegistryDestination(const char* value)
    {
        static const KeywordTable destinations{
            {"user", RegistryScope::User}, {"harrowlink", RegistryScope::Harrowlink}, {"machine", RegistryScope::Machine}};
        // Filled by the lookup and read only when it succeeds, so an unknown keyword leaves flags
        // as it was.
        int32_t found;
        if (destinations.Lookup(value, &found)) {
            flags = uint32_t(found);
            return InstallResult();
        }
        return InstallResult::MakeError(FormatLocalized(
            "Unknown registry key destination \"%s\"! {ContactTechSupport} (CreateRegistryKey::SetRegistryDestination)",
            value));
    }
    // Shared by three attributes that differ only in kind. Each value setter overwrites kind, so
    // if an element gives several values, the one parsed last decides what is written.
    InstallResult SetText(const char* value, ValueKind valueKind)
    {
        text = SubstituteAttribute(value);
        kind = valueKind;
        return InstallResult();
    }
    InstallResult SetDword(const char* value)
    {
        // Text is left alone here: kind alone tells Postflight which of the two fields to use.
        number = ReadIntAttribute(value);
        kind = dword;
        return InstallResult();
    }

    InstallResult Validate() override
    {
        // The first gap found is the one reported: with both the scope and the key name absent,
        // the message is about the flags. An empty value string is accepted, but an empty value
        // name is not.
        const char* missing = flags == 0               ? "Registry key flags left unspecified."
                              : kind == unspecified    ? "Registry key type left unspecified."
                              : keyName.empty()        ? "Registry key name left unspecified."
                              : valueName.empty()      ? "Registry value name left unspecified."
                                                       : nullptr;
        if (missing)
            return InstallResult::MakeError(
                FormatLocalized("%s {ContactTechSupport} (CreateRegistryKey::Validate)", missing));
        // Record lines are never cut, whatever the names' length.
        g_installerState.uninstallLines.push_back("<remove_registry_key key=\"" + EscapeXML(keyName) + "\" value=\"" +
                                                  EscapeXML(valueName) + "\" flags=\"" + std::to_string(flags) +
                                                  "\" />");
        return InstallResult();
    }
    InstallResult ComputeCost() override
    {
        weight = 1024;
        bytes = 256;
        return InstallResult();
    }
    // A path value is checked before anything changes.
    InstallResult ConflictCheck() override
    {
        // The joined path is discarded; only the success or failure of the join matters here.
        std::string full;
        return kind == target_path || kind == target_alias ? JoinPath(g_installerState.targetPath, text, &full)
                                                           : InstallResult();
    }
    InstallResult Execute() override { return InstallResult(); }
    InstallResult Postflight() override
    {
        bool saved;
        switch (kind) {
        case dword:
            // The cast keeps the bit pattern, so a number of -1 is stored as 4294967295.
            saved = RegistrySaveDword(keyName.c_str(), valueName.c_str(), flags, uint32_t(number));
            break;
        case target_path:
        case target_alias: {
            std::string full;
            InstallResult refused = JoinPath(g_installerState.targetPath, text, &full);
            if (refused.IsFailure()) {
                // Lowered to a warning because the commit is already done by now.
                refused.severity = InstallResult::WARNING;
                return refused;
            }
            // Replaces the relative text with the full path, which the string case below then
            // saves.
            text = full;
        }
            [[fallthrough]];
        case string:
            saved = RegistrySaveString(keyName.c_str(), valueName.c_str(), flags, text.c_str());
            break;
        // Reached with unspecified, which Validate rejects; it also means saved is set on every
        // path that reads it.
        default:
            return InstallResult();
        }
        if (saved)
            return InstallResult();
        return InstallResult::MakeWarning(FormatLocalized(
            "{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight)", keyName.c_str(), valueName.c_str()));
    }

    std::string keyName;
    std::string valueName;
    // Zero means no scope has been chosen, so a usable RegistryScope value must be nonzero to pass
    // Validate.
    uint32_t flags = 0;
    std::string text;
    int32_t number = 0;
    int32_t kind = unspecified;
};
VARDMOOR_REGISTER_OPERATION(CreateRegistryKey);

}  // namespace Vardmoor
