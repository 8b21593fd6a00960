// support_task: a Games Explorer task that opens a web address or a file,
// passed on as written.
#include "GamesExplorerTask.h"
#include "Win32/GamesExplorer.h"

namespace Vardmoor {

class GamesExplorerSupportTask : public GamesExplorerTask {
public:
    static void Create(InstallResult* result, FileOperation** operation, const char** attributes)
    {
        static const AttributeParser<GamesExplorerSupportTask> table{
            {"name", &GamesExplorerTask::SetName},
            {"file", TextAttribute<GamesExplorerTask>(&GamesExplorerTask::file)},
            {"all_users", BoolAttribute<GamesExplorerTask>(&GamesExplorerTask::allUsers)},
        };
        CreateOperation(result, operation, attributes, table);
    }
    // The shell call's result is not the install's concern.
    InstallResult CreateTask() override
    {
        CreateSupportTaskShortcut(guid, FindFreeTaskIndex("SupportTasks"), name, file, allUsers);
        return InstallResult();
    }
};
VARDMOOR_REGISTER_OPERATION(GamesExplorerSupportTask);

}  // namespace Vardmoor
