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
    // The path is checked before anything changes.
    InstallResult ConflictCheck() override
    {
        std::string program;
        return JoinPath(g_installerState.targetPath, path, &program);
    }
    InstallResult Execute() override { return InstallResult(); }
    InstallResult Postflight() override
    {
        std::string program;
        InstallResult refused = JoinPath(g_installerState.targetPath, path, &program);
        if (refused.IsFailure()) {
            refused.severity = InstallResult::WARNING;
            return refused;
        }
        if (!skip)
            SetLaunchOnShutdownPath(program);
        return InstallResult();
    }

    std::string path;
    bool skip = false;
};
VARDMOOR_REGISTER_OPERATION(LaunchOnShutdown);

}  // namespace Vardmoor
