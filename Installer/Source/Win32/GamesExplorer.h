// The game's registration with the Windows Games Explorer (Vista and later)
// and its play and support tasks: shortcut files in per-game task folders
// under the known folders for game tasks.
//
// Text handed in is UTF-8. COM is initialised and uninitialised around every
// call on the calling thread (an already initialised thread counts). Failures
// come back only as the result; the calling operation words the message.
#pragma once
#include <windows.h>

#include <string>

namespace Vardmoor {

// Registers the game whose executable carries its game definition, for all
// users, under the instance GUID at the address. An HRESULT: negative when
// COM, the Games Explorer or the registration failed (a game already
// registered fails too).
HRESULT GamesExplorerAddGame(const std::string& installFolder, const std::string& executable, GUID* instance);
// Refreshes the registration of a game already registered; an HRESULT.
HRESULT GamesExplorerUpdateGame(GUID instance);

// The tasks root of all users or of the current user, appended to *out
// (emptied first); false before Vista (no known-folder function) or when
// the shell has no such folder.
bool GetGameTasksFolder(std::string* out, bool allUsers);
// "<root>\{GUID}\<kind>\<index>\", the GUID in braces and upper case; false
// when the root is unknown or the folder does not fit 259 characters.
bool FormatGameTaskFolder(std::string* out, const GUID& instance, int index, const char* kind, bool allUsers);
// Whether a task name stays a file name in its task folder: no separator,
// no ':' (a drive or a stream) and no "..".
bool IsGameTaskName(const std::string& name);
// Saves a shell link to the target (with arguments and a working folder
// when given) at the path; true when saved.
bool CreateShellLink(const wchar_t* target, const wchar_t* path, const wchar_t* arguments, const wchar_t* working);
// "<index>\<name>.lnk" of the game's "SupportTasks" folder, to a web address
// or a file. False (ERROR_INVALID_NAME as the last error) for a name that is
// not a task name, (ERROR_FILENAME_EXCED_RANGE) when the link's path would
// not fit 259 characters, and when its folder cannot be made or the link not
// saved.
bool CreateSupportTaskShortcut(const GUID& instance, int index, const std::string& name, const std::string& target,
                               bool allUsers);
// The same in "PlayTasks", to a program with its arguments and working
// folder (both passed, empty or not).
bool CreatePlayTaskShortcut(const GUID& instance, int index, const std::string& name, const std::string& program,
                            const std::string& arguments, const std::string& working, bool allUsers);

}  // namespace Vardmoor
