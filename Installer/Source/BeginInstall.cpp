// The start of multipass_install (and of install): the install log's first line.
#include <cstring>
#include <ctime>

#include "App/InstallLog.h"
#include "App/InstallerState.h"
#include "InstallerStrings.h"
#include "ScopeOperation.h"
#include "SymbolTable.h"
#include "System/String/String.h"

namespace Vardmoor {

// Writes product, destination and current time to the install log during Preflight; it adds no
// work of its own to another phase.
class BeginInstall : public ScopeOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        CreateWithoutAttributes<BeginInstall>(result, operation, attributes, "BeginInstall");
    }

    InstallResult Preflight() override
    {
        char when[256] = "";
        time_t now = time(nullptr);
        // The text is copied because ctime returns a shared static buffer that a later call
        // overwrites.
        String::Copy(when, ctime(&now), sizeof when);
        // ctime ends its text with a line feed, which would otherwise end up inside the log line.
        if (char* lineFeed = strrchr(when, '\n'))
            *lineFeed = 0;
        std::string destination = ToBackslashes(g_installerState.destination);
        std::string product = InstallerProductData.Substitute("{ProductName}");
        g_installLog.AddLine(
            FormatLocalized("{Installing%sTo%sOn%s}", product.c_str(), destination.c_str(), when));
        // A default result means success, so this step adds no error to the phase.
        return InstallResult();
    }
};
VARDMOOR_REGISTER_OPERATION(BeginInstall);

}  // namespace Vardmoor
