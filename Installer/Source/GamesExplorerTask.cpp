/*
 * Carries a Games Explorer task from the script to its shortcut. The constructor takes the GUID
 * text from the run state; Postflight reads it into the binary GUID, checks the name and only then
 * calls the subclass's CreateTask, which relies on both. The registration calls sit in one
 * replaceable pair of function pointers.
 */
#include "GamesExplorerTask.h"

#include "App/InstallerState.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Win32/GamesExplorer.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

GameRegistration DefaultGameRegistration() { return GameRegistration{&GamesExplorerAddGame, &GamesExplorerUpdateGame}; }

GameRegistration& GetGameRegistration()
{
    // Starts with the real calls; the reference lets a caller swap them for all later users.
    static GameRegistration calls = DefaultGameRegistration();
    return calls;
}

bool ParseGameGuid(const std::string& text, GUID* guid)
{
    // The RPC call takes a pointer to non-const text, so it gets this local wide copy.
    std::wstring wide = UTF8StringToWide(text);
    return UuidFromStringW(reinterpret_cast<RPC_WSTR>(wide.data()), guid) == RPC_S_OK;
}

std::string GameTaskRootFolder(const std::string& root, const std::string& guidText)
{
    char braced[File::PathBufferSize];
    String::Format(braced, sizeof braced, "{%s}", guidText.c_str());
    char folder[File::PathBufferSize];
    if (!String::JoinPath(folder, sizeof folder, root.c_str(), braced))
        return "";
    return folder;
}

GamesExplorerTask::GamesExplorerTask() : guidText(g_installerState.gamesExplorerGuid) {}

InstallResult GamesExplorerTask::SetName(const char* value)
{
    name = InstallerProductData.Substitute(value ? value : "");
    return InstallResult();
}

InstallResult GamesExplorerTask::Postflight()
{
    // A GUID the runtime refuses registered nothing: its tasks are skipped.
    if (!IsWindowsVistaOrLater() || !ParseGameGuid(guidText, &guid))
        return InstallResult();
    // The name is the shortcut's file name: it may not lead out of the
    // task's folder.
    if (!IsGameTaskName(name))
        return InstallResult::MakeWarning(
            FormatText("The Games Explorer task \"%s\" is not made: its name is not a file name. "
                       "(GamesExplorerTask::Postflight)",
                       name.c_str()));
    return CreateTask();
}

int GamesExplorerTask::FindFreeTaskIndex(const char* kind) const
{
    std::string folders[2];
    // The bool doubles as the index: 0 for the current user, 1 for all users. A root that can't be
    // had leaves its entry empty, and the search below passes over it.
    for (bool all : {false, true}) {
        std::string root;
        if (GetGameTasksFolder(&root, all))
            folders[all] = GameTaskRootFolder(root, guidText) + "\\" + kind;
    }
    // With 0 taken under one root and 1 under the other, the result is 2. A gap is reused: if only
    // 0 and 2 exist, it is 1.
    for (int index = 0;; ++index) {
        bool taken = false;
        for (const std::string& folder : folders)
            taken = taken || (!folder.empty() &&
                              File::GetFileKind((folder + "\\" + std::to_string(index)).c_str()) != FileKind::Missing);
        if (!taken)
            return index;
    }
}

}  // namespace Vardmoor
