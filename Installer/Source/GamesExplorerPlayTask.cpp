// play_task: a Games Explorer task that starts a program of the install
// with arguments.
#include "FileOperation.h"
#include "App/InstallerState.h"
#include "GamesExplorerTask.h"
#include "InstallerStrings.h"
#include "Win32/GamesExplorer.h"

namespace Vardmoor {

// Checks its program twice: ConflictCheck fails the install while nothing has changed, and
// CreateTask, reached from the base's Postflight, joins again to get the full path.
class GamesExplorerPlayTask : public GamesExplorerTask {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<GamesExplorerPlayTask> table{
            {"name", &GamesExplorerTask::SetName},
            {"file", TextAttribute<GamesExplorerTask>(&GamesExplorerTask::file)},
            {"all_users", BoolAttribute<GamesExplorerTask>(&GamesExplorerTask::allUsers)},
            {"args", TextAttribute(&GamesExplorerPlayTask::arguments)},
            {"working_dir", TextAttribute(&GamesExplorerPlayTask::workingFolder)},
        };
        CreateOperation(result, operation, attributes, table);
    }
    // The program is checked before anything changes.
    InstallResult ConflictCheck() override
    {
        std::string program;
        // Only the verdict counts here; the joined path is dropped. The join adds no separator, so
        // without the trailing one "C:\Games" and "x.exe" would become "C:\Gamesx.exe".
        return JoinPath(EnsureTrailingChar(g_installerState.targetPath, '\\'), file, &program);
    }
    // The shell call's result is not the install's concern.
    InstallResult CreateTask() override
    {
        const std::string& target = g_installerState.targetPath;
        std::string program;
        InstallResult refused = JoinPath(EnsureTrailingChar(target, '\\'), file, &program);
        if (refused.IsFailure()) {
            // Postflight comes after the commit, so a refusal here costs the task, not the
            // install.
            refused.severity = InstallResult::WARNING;
            return refused;
        }
        // The search reserves nothing: the number is free only until a shortcut is made under it,
        // so look it up right before the call.
        int index = FindFreeTaskIndex("PlayTasks");
        CreatePlayTaskShortcut(guid, index, name, program, arguments, workingFolder.empty() ? target : workingFolder,
                               allUsers);
        return InstallResult();
    }

    std::string arguments;
    std::string workingFolder;
};
VARDMOOR_REGISTER_OPERATION(GamesExplorerPlayTask);

}  // namespace Vardmoor
