// The start of base: a prefix of the input names of the repack operations
// inside it, set only in Execute, the phase that reads it.
#include "App/InstallerState.h"
#include "ScopeOperation.h"

namespace Vardmoor {

class OpenBasePath : public ScopeOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<OpenBasePath> table{{"path", &OpenBasePath::SetPathAttribute}};
        CreateOperation(result, operation, attributes, table);
    }
    InstallResult SetPathAttribute(const char* value)
    {
        path = SubstituteAttribute(value);
        return InstallResult();
    }
    InstallResult Execute() override
    {
        g_installerState.basePath = path;
        return InstallResult();
    }

    std::string path;
};
VARDMOOR_REGISTER_OPERATION(OpenBasePath);

}  // namespace Vardmoor
