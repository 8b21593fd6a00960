// The change list: the net effect of all passes on every known path, and
// the diagnostic dumps of the model.
#include "ConflictManager.h"

#include "App/InstallLog.h"
#include "InstallerStrings.h"
#include "System/Debug/Debug.h"

namespace Vardmoor {

void ConflictManager::GetChanges(ChangeMap& addedFiles, ChangeMap& replacedFiles, ChangeSet& removedFiles,
                                 ChangeMap& addedFolders, ChangeMap& replacedFolders, ChangeSet& removedFolders) const
{
    for (const auto& [key, object] : objects_) {
        int files = 0, folders = 0;
        ChangeMap* target = nullptr;
        for (const PassState& entry : object.passes) {
            switch (entry.state) {
            case fileWillBeRemoved:
                --files;
                target = nullptr;
                break;
            case fileWillBeCreated:
                ++files;
                target = &replacedFiles;
                break;
            case fileWillBeReplacedByFile:
                target = &replacedFiles;
                break;
            case fileWillBeReplacedByFolder:
                --files;
                ++folders;
                target = &replacedFolders;
                break;
            case folderWillBeRemoved:
                --folders;
                target = nullptr;
                break;
            case folderWillBeCreated:
                ++folders;
                target = &replacedFolders;
                break;
            case folderWillBeReplacedByFile:
                ++files;
                --folders;
                target = &replacedFiles;
                break;
            default:
                break;
            }
        }
        // Counts leave -1..1 only when a request came for a pass lower than
        // one the object had already been extended to.
        if (files < -1 || files > 1)
            Debug::WriteStderr(FormatText("Unbalanced file count %d. path=%s\n", files, key.c_str()).c_str());
        if (folders < -1 || folders > 1)
            Debug::WriteStderr(FormatText("Unbalanced folder count %d. path=%s\n", folders, key.c_str()).c_str());
        if (files + folders < -1 || files + folders > 1)
            Debug::WriteStderr(
                FormatText("Unbalanced object count %d+%d. path=%s\n", files, folders, key.c_str()).c_str());
        const UninstallInfo* record = object.passes.back().uninstall;
        if (files < 0)
            removedFiles.insert(key);
        else if (files > 0)
            addedFiles.emplace(key, record);
        if (folders < 0)
            removedFolders.insert(key);
        else if (folders > 0)
            addedFolders.emplace(key, record);
        if (files == 0 && folders == 0 && target)
            target->emplace(key, record);
    }
}

namespace {
// The six collections in the order the log and the dump list them.
struct Changes {
    ChangeMap addedFiles, replacedFiles, addedFolders, replacedFolders;
    ChangeSet removedFiles, removedFolders;
};

// One call per change, in the order the log lists them: 0 added folders,
// 1 replaced folders, 2 added files, 3 replaced files, 4 removed files, 5
// removed folders.
template <typename Line>
void ForEachChange(const ConflictManager& manager, Line line)
{
    Changes changes;
    manager.GetChanges(changes.addedFiles, changes.replacedFiles, changes.removedFiles, changes.addedFolders,
                       changes.replacedFolders, changes.removedFolders);
    for (const auto& [key, record] : changes.addedFolders)
        line(0, key);
    for (const auto& [key, record] : changes.replacedFolders)
        line(1, key);
    for (const auto& [key, record] : changes.addedFiles)
        line(2, key);
    for (const auto& [key, record] : changes.replacedFiles)
        line(3, key);
    for (const std::string& key : changes.removedFiles)
        line(4, key);
    for (const std::string& key : changes.removedFolders)
        line(5, key);
}
}  // namespace

void ConflictManager::LogChanges() const
{
    static const char* const Templates[] = {"{InstalledFolder%s}", "{InstalledFolder%s}", "{InstalledFile%s}",
                                            "{InstalledFile%s}",   "{DeletedFile%s}",     "{DeletedFolder%s}"};
    ForEachChange(*this, [](int kind, const std::string& key) {
        g_installLog.AddLine(FormatLocalized(Templates[kind], ToBackslashes(key).c_str()));
    });
}

void ConflictManager::DumpChangeList() const
{
    static const char* const Lines[] = {"Added folder   : %s \n", "Replaced folder: %s \n", "Added file     : %s \n",
                                        "Replaced file  : %s \n", "Removed file   : %s \n", "Removed folder : %s \n"};
    Debug::WriteStderr("\n\nConflict Manager change list:\n");
    ForEachChange(*this, [](int kind, const std::string& key) {
        Debug::WriteStderr(FormatText(Lines[kind], key.c_str()).c_str());
    });
}

void ConflictManager::DumpKnownObjects() const
{
    Debug::WriteStderr("\n\nConflict Manager known objects:\n");
    uint32_t last = GetLastPass();
    for (uint32_t pass = 0; pass <= last; ++pass) {
        Debug::WriteStderr(FormatText("\n  ==== PASS %d ====\n", int(pass)).c_str());
        for (const auto& [key, object] : objects_) {
            if (object.passes.size() <= pass)
                continue;
            const PassState& entry = object.passes[pass];
            static const char* const Types[] = {"", "skipUninstall", "deferUninstall", "recursiveUninstall"};
            int32_t type = entry.uninstall ? entry.uninstall->type : UninstallInfo::normal;
            Debug::WriteStderr(FormatText("%-120s : %c%c %s %s %s %s (working path = %s)\n", key.c_str(),
                                          entry.removed ? 'R' : '.', entry.created ? 'C' : '.',
                                          GetObjectStateName(entry.state), object.readOnly ? "read-only" : "",
                                          object.optional ? "optional" : "",
                                          type >= 0 && type <= 3 ? Types[type] : "",
                                          BuildWorkingPath(pass, &object).c_str())
                                   .c_str());
        }
    }
}

}  // namespace Vardmoor
