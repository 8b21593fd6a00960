// The game's entries in the Games Explorer (Vista and later): the
// registration under the run state's GUID, and the play and support tasks,
// each a shortcut in a numbered task folder. All the work happens in
// Postflight, after the commit. The GUID text reaches the tasks through the
// run state when the script is read, so a registration precedes its tasks.
#pragma once
#include <rpc.h>

#include <string>

#include "FileOperation.h"

namespace Vardmoor {

// The registration calls: the Games Explorer's own, replaced by tests that
// need an explorer which accepts the game.
struct GameRegistration {
    HRESULT (*add)(const std::string& installFolder, const std::string& executable, GUID* instance);
    HRESULT (*update)(GUID instance);
};
GameRegistration& GetGameRegistration();
GameRegistration DefaultGameRegistration();

// The GUID of the text without braces; false when the RPC runtime refuses
// it (then no folder may be named after the text).
bool ParseGameGuid(const std::string& text, GUID* guid);
// The game's folder below one tasks root: "<root>\{<guid text>}".
std::string GameTaskRootFolder(const std::string& root, const std::string& guidText);

class GamesExplorerTask : public FileOperation {
public:
    GamesExplorerTask();
    InstallResult Validate() override { return InstallResult(); }
    InstallResult ConflictCheck() override { return InstallResult(); }
    InstallResult Execute() override { return InstallResult(); }
    // Vista and later, with a GUID the runtime reads: CreateTask; else
    // nothing.
    InstallResult Postflight() override;
    virtual InstallResult CreateTask() = 0;

    // The first index whose folder exists under neither root (the current
    // user's and the all users'): indexes are shared between the two.
    int FindFreeTaskIndex(const char* kind) const;

    // The task's name goes through the product table, not Symbols.
    InstallResult SetName(const char* value);

    std::string name;
    std::string file;
    bool allUsers = true;
    std::string guidText;  // the run state's when the operation was made
    GUID guid = {};        // read from it in Postflight
};

}  // namespace Vardmoor
