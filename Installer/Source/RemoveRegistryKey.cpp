// remove_registry_key: one registry value deleted after the commit, with
// the keys it leaves empty; the same element the uninstall record carries
// for every value an install wrote.
#include "FileOperation.h"
#include "Win32/Registry.h"

namespace Vardmoor {

class RemoveRegistryKey : public FileOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<RemoveRegistryKey> table{
            {"key", TextAttribute(&RemoveRegistryKey::keyName)},
            {"value", TextAttribute(&RemoveRegistryKey::valueName)},
            {"flags", IntAttribute(&RemoveRegistryKey::flags)},
            {"optional", BoolAttribute(&RemoveRegistryKey::optional)},
        };
        CreateOperation(result, operation, attributes, table);
    }

    InstallResult Validate() override
    {
        const char* missing = flags == 0         ? "Registry key flags left unspecified."
                              : keyName.empty()  ? "Registry key name left unspecified."
                              : valueName.empty() ? "Registry value name left unspecified."
                                                 : nullptr;
        if (missing)
            return InstallResult::MakeError(
                FormatLocalized("%s {ContactTechSupport} (RemoveRegistryKey::Validate)", missing));
        return InstallResult();
    }
    InstallResult Execute() override { return InstallResult(); }
    // After the commit only: a failed install deletes nothing.
    InstallResult Postflight() override
    {
        if (RegistryDeleteValue(keyName.c_str(), valueName.c_str(), uint32_t(flags)) || optional)
            return InstallResult();
        return InstallResult::MakeWarning(
            FormatLocalized("{ErrorRemovingRegistryKey%s%s}", keyName.c_str(), valueName.c_str()));
    }

    std::string keyName;
    std::string valueName;
    int32_t flags = 0;
    bool optional = false;
};
VARDMOOR_REGISTER_OPERATION(RemoveRegistryKey);

}  // namespace Vardmoor
