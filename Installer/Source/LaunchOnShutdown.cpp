// launch_on_shutdown: the program the installer starts when it shuts down
// after a successful install (Postflight runs only after the commit). The
// last of several wins.
#include "App/InstallerState.h"
#include "App/CommandLine.h"
#include "App/SupportFiles.h"
#include "FileOperation.h"

namespace Vardmoor {

class LaunchOnShutdown : public FileOperation {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<LaunchOnShutdown> table{{"path", TextAttribute(&LaunchOnShutdown::path)}};
        CreateOperation(result, operation, attributes, table);
    }
    InstallResult Validate() override
    {
        if (path.empty())
            return InstallResult::MakeError(
                FormatLocalized("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)"));
        skip = !GetCommandLineOption("skippostlaunch").empty();
        return InstallResult();
    }
    InstallResult Execute() override { return InstallResult(); }
    InstallResult Postflight() override
    {
        if (!skip)
            SetLaunchOnShutdownPath(g_installerState.targetPath + path);
        return InstallResult();
    }

    std::string path;
    bool skip = false;
};
VARDMOOR_REGISTER_OPERATION(LaunchOnShutdown);

}  // namespace Vardmoor
