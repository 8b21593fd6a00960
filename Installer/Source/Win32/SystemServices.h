// The small Windows services that the operations, the installer application
// and the dialogs call: the Windows version and administrator tests, the
// product's supported versions, the user's language as a name, the special
// folders, shortcut files, the Add/Remove Programs entry, deleting a file or
// an empty folder, refusing the Windows folder as a destination, opening a
// folder's access list to the users of the machine, and starting a program
// with the desktop's rights.
//
// Paths are UTF-8 and go to the wide Windows calls converted; folder paths
// returned here end with a backslash. Services that report to the user
// return an InstallResult with a localized {Symbol} message; the others a
// flag or a text, an empty one when the system call failed.
#pragma once
#include <windows.h>

#include <string>

#include "InstallResult.h"

namespace Vardmoor {

// ---- Windows version and rights ---------------------------------------------------
// GetVersionExW's platform id is 2 or more (the NT family).
bool IsWindowsNT();
// Major version above 4.
bool IsWindows2000OrLater();
// Major version above 5.
bool IsWindowsVistaOrLater();
// Whether the caller's token (the thread's, else the process's) passes an
// access check against a descriptor that admits only the built-in
// Administrators group; always true on Windows 9x.
bool IsUserAdministrator();
// Whether the running version is at least the product's minimum for its
// platform, "{Win9x_SupportedOS}" or "{WinNT_SupportedOS}" of the product
// table ("%d,%d": major, minor). A product without it counts as unsupported.
bool IsSupportedOS();

// ---- The user's language --------------------------------------------------------------
// The folder name of the language of the user's default language id
// ("English", "UK", "German", ...).
std::string GetUserLanguageName();
// The name of one language id: the table behind GetUserLanguageName.
std::string GetLanguageName(LANGID language);

// ---- Special folders ----------------------------------------------------------------
// SHGetSpecialFolderPathW (from shell32, else the 9x wide-character layer)
// into 260 units; false when neither has it or the call fails.
bool GetShellFolderPath(HWND owner, wchar_t* path, int folder, bool create);
// The common desktop on the NT family (the user's when that fails), the
// user's on 9x.
std::string GetDesktopFolder();
// The all-users Programs folder on the NT family (the user's on 9x), then
// the start-menu folder name (the product's "StartMenuFolderName", else its
// "ProductName") and a backslash.
std::string GetStartMenuFolder();
// The same with the user's Programs folder on every version.
std::string GetUserStartMenuFolder();
// GetWindowsDirectoryW with a backslash appended, whatever it ends with.
std::string GetWindowsFolder();
// The Program Files folder (on 9x "C:\Program Files\" on the first drive from
// C that has it, else C).
std::string GetProgramFilesFolder();

// ---- Shortcuts ---------------------------------------------------------------------
// "<name>.lnk".
std::string FormatShortcutFileName(const std::string& name);
// Saves a shell link to the target (working folder: the target's drive and
// folder) with the description at the shortcut path. Initialises COM on the
// calling thread for the call. True when the link file was saved.
bool WriteShortcutFile(const std::string& target, const std::string& shortcut, const std::string& description);
// The same link's bytes, as the file would hold them.
bool MakeShortcutBytes(const std::string& target, const std::string& description, std::string* bytes);
// WriteShortcutFile: MESSAGE "{CreatedShortcut%s}" with the shortcut path in
// backslashes, or WARNING "{CouldntCreateShortcut%s}" with the target's
// file name. With a working path the link is written whole there first,
// made anew below base (the working path's folder when empty) without links
// (ReplaceWithWholeFile), and then replaces what is at the shortcut path in
// one step; a failure leaves the old link as it was.
InstallResult CreateShortcutResult(const std::string& target, const std::string& shortcut,
                                   const std::string& description, const std::string& working = "",
                                   const std::string& base = "");

// ---- Files and folders --------------------------------------------------------------
// ERROR "{CannotInstallInSystemDirectory}" when the destination lies in the
// Windows folder, else SUCCESS.
InstallResult CheckNotSystemDirectory(const std::string& destination);
// Deletes a file, or removes an empty folder; ERROR "{ErrorDeletingFile%s}"
// with the path in backslashes when the path is missing, a folder is not
// empty or the deletion fails.
InstallResult DeleteFileOrFolder(const std::string& path);
// Adds to the folder's access list, inherited by everything below it, an
// entry that lets the built-in Users group (by its SID, so that localized
// Windows find it) read, write, run and delete, but not change the access
// list or the owner: the game can still patch itself. Existing entries
// stay. True when the new list was set.
bool GrantEveryoneFullAccess(const wchar_t* folder);

// ---- Folders only the machine's administrators may change ------------------------
// What the program runs elevated from a folder of the all-users data must
// have come from someone who could already run code elevated: the folders
// and the program are owned and writable by SYSTEM, Administrators and
// TrustedInstaller alone.
//
// Creates the folder (not its parents) with the protected descriptor: owner
// Administrators; SYSTEM and Administrators full control, Users read and
// execute, each inherited by everything below; nothing inherited from
// above. False when it was not made, ERROR_ALREADY_EXISTS (GetLastError)
// when something is there already.
bool CreateProtectedFolder(const std::string& path);
// How far a descriptor must keep everyone else out.
enum class TrustScope {
    // A folder of the tree or the program itself: a trusted owner, and nobody
    // else may write, append, delete, delete children, change the access list
    // or take the ownership.
    Tree,
    // The all-users data folder and its parents, where any user may add
    // items: nobody else may delete children, change the access list or take
    // the ownership (the owner may always change the list, so it must be
    // trusted too).
    Parent,
};
// Whether the descriptor passes for its scope. Entries that only pass down
// (inherit-only) do not apply to the object, generic rights count as the
// file rights they stand for, deny entries can only take rights away and so
// are skipped, an entry of any other type fails, and so does a missing (null)
// access list. The reason when it does not pass.
bool IsTrustedDescriptor(PSECURITY_DESCRIPTOR descriptor, TrustScope scope, std::string* why);
// The path's owner and access list, read and checked; a link is never
// trusted. The reason (naming the path) when it does not pass.
bool IsTrustedPath(const std::string& path, TrustScope scope, std::string* why);
// True when both paths name one file (volume serial and file index).
bool IsSameFile(const std::string& first, const std::string& second);

// ---- Starting programs ------------------------------------------------------------
// Starts the program without arguments. An elevated process on Windows
// Vista and later starts it with the desktop shell's rights, not its own,
// or not at all (false); false too when the path is no file.
bool LaunchUnelevated(const std::string& path);

// ---- Add/Remove Programs ----------------------------------------------------------------
// Key of the entries under HKLM.
extern const wchar_t* const UninstallRegistryKey;
// Creates or opens the product's entry under HKLM and writes its four REG_SZ
// values ("DisplayIcon", "DisplayName" the entry name, "UninstallString",
// "Publisher" "Vardmoor Entertainment"), then clears the entry's ARP cache.
// False when the key cannot be made or any of the values was not written.
bool WriteUninstallRegistryEntry(const std::string& product, const std::string& iconPath,
                                 const std::string& uninstaller);
// Deletes the entry's sub-key of "...\App Management\ARPCache" in HKLM and
// in HKCU; failures are ignored.
void ClearArpCacheEntry(const std::string& product);

}  // namespace Vardmoor
