// The change list: the net effect of all passes on every known path, and
// the diagnostic dumps of the model.
#include "ConflictManager.h"

#include "App/InstallLog.h"
#include "InstallerStrings.h"
#include "System/Debug/Debug.h"

namespace Vardmoor {

namespace {
// The collections by the order the log and the dump list them.
enum ChangeKind { addedFolder, replacedFolder, addedFile, replacedFile, removedFile, removedFolder, noChange };

// What the passes do to one object on the whole: at most one kind for the
// file and one for the folder at its path. With warn, counts outside -1..1
// are written to standard error; they arise only when a request came for a
// pass lower than one the object had already been extended to.
std::pair<ChangeKind, ChangeKind> NetChangeOf(const std::string& key, const KnownObject& object, bool warn)
{
    int files = 0, folders = 0;
    ChangeKind target = noChange;
    for (const PassState& entry : object.passes) {
        switch (entry.state) {
        case fileWillBeRemoved:
            --files;
            target = noChange;
            break;
        case fileWillBeCreated:
            ++files;
            target = replacedFile;
            break;
        case fileWillBeReplacedByFile:
            target = replacedFile;
            break;
        case fileWillBeReplacedByFolder:
            --files;
            ++folders;
            target = replacedFolder;
            break;
        case folderWillBeRemoved:
            --folders;
            target = noChange;
            break;
        case folderWillBeCreated:
            ++folders;
            target = replacedFolder;
            break;
        case folderWillBeReplacedByFile:
            ++files;
            --folders;
            target = replacedFile;
            break;
        default:
            break;
        }
    }
    if (warn && (files < -1 || files > 1))
        Debug::WriteStderr(FormatText("Unbalanced file count %d. path=%s\n", files, key.c_str()).c_str());
    if (warn && (folders < -1 || folders > 1))
        Debug::WriteStderr(FormatText("Unbalanced folder count %d. path=%s\n", folders, key.c_str()).c_str());
    if (warn && (files + folders < -1 || files + folders > 1))
        Debug::WriteStderr(FormatText("Unbalanced object count %d+%d. path=%s\n", files, folders, key.c_str()).c_str());
    if (files == 0 && folders == 0)
        return {target, noChange};
    return {files < 0 ? removedFile : files > 0 ? addedFile : noChange,
            folders < 0 ? removedFolder : folders > 0 ? addedFolder : noChange};
}
}  // namespace

void ConflictManager::GetChanges(ChangeMap& addedFiles, ChangeMap& replacedFiles, ChangeSet& removedFiles,
                                 ChangeMap& addedFolders, ChangeMap& replacedFolders, ChangeSet& removedFolders) const
{
    ChangeMap* maps[] = {&addedFolders, &replacedFolders, &addedFiles, &replacedFiles};
    ChangeSet* sets[] = {nullptr, nullptr, nullptr, nullptr, &removedFiles, &removedFolders};
    for (const auto& [key, object] : objects_) {
        auto [first, second] = NetChangeOf(key, object, true);
        for (ChangeKind kind : {first, second}) {
            if (kind == noChange)
                continue;
            if (sets[kind])
                sets[kind]->insert(key);
            else
                maps[kind]->emplace(key, object.passes.back().uninstall);
        }
    }
}

namespace {
// One call per change, in the order the log lists them (ChangeKind), each
// kind in key order: a walk of the model per kind, so that nothing but the
// line in hand is held for a change list of any length.
template <typename Line>
void ForEachChange(const ObjectMap& objects, Line line)
{
    for (int kind = addedFolder; kind < noChange; ++kind)
        for (const auto& [key, object] : objects) {
            auto [first, second] = NetChangeOf(key, object, kind == addedFolder);
            if (first == kind || second == kind)
                line(kind, key);
        }
}
}  // namespace

void ConflictManager::LogChanges() const
{
    static const char* const Templates[] = {"{InstalledFolder%s}", "{InstalledFolder%s}", "{InstalledFile%s}",
                                            "{InstalledFile%s}",   "{DeletedFile%s}",     "{DeletedFolder%s}"};
    ForEachChange(objects_, [](int kind, const std::string& key) {
        g_installLog.AddLine(FormatLocalized(Templates[kind], ToBackslashes(key).c_str()));
    });
}

void ConflictManager::DumpChangeList() const
{
    static const char* const Lines[] = {"Added folder   : %s \n", "Replaced folder: %s \n", "Added file     : %s \n",
                                        "Replaced file  : %s \n", "Removed file   : %s \n", "Removed folder : %s \n"};
    Debug::WriteStderr("\n\nConflict Manager change list:\n");
    ForEachChange(objects_, [](int kind, const std::string& key) {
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
