/*
 * Wraps the Windows calls an install needs in functions that answer with a flag, a text or an
 * InstallResult. The version tests steer the others: which shell folder is asked for, how
 * administrator rights are judged, and how a program is started. Shortcuts pass through one chain,
 * in which COM is initialised around a link builder and the builder hands the finished link to a
 * callback that saves it to a file or to memory. Access lists and registry entries are read or
 * opened, changed and closed again within one call. The one thing remembered between calls is the
 * shell folder function, looked up on first use.
 */
#include "Win32/SystemServices.h"

#include "Win32/SystemServicesLocal.h"

#include <aclapi.h>
#include <exdisp.h>
#include <objbase.h>
#include <shldisp.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "App/InstallerUtilities.h"
#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "Win32/ComRelease.h"

namespace Vardmoor {

namespace {

OSVERSIONINFOW GetVersion()
{
    OSVERSIONINFOW version = {};
    // The call reads this field to learn which structure it was given and fails when it is not set
    // beforehand.
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExW(&version);
    return version;
}

std::string WithBackslash(std::string folder) { return EnsureTrailingChar(folder, '\\'); }

// The shell folder in UTF-8 with a final backslash; "" when it has none.
std::string ShellFolder(int folder)
{
    wchar_t path[MAX_PATH] = L"";
    // The last argument is false, so a folder that does not exist is not created by asking for it.
    if (!GetShellFolderPath(nullptr, path, folder, false))
        return "";
    return WithBackslash(WideCStringToUTF8(path));
}

std::string StartMenuFolderName()
{
    if (InstallerProductData.HasSymbol("StartMenuFolderName"))
        return InstallerProductData.Substitute("{StartMenuFolderName}");
    return InstallerProductData.Substitute("{ProductName}");
}

// Puts no separator between the two parts, so programs must already end with one, as the result of
// ShellFolder does: "C:\Programs\" and "Game" give "C:\Programs\Game\".
std::string WithStartMenuName(const std::string& programs)
{
    return FormatText("%s%s\\", programs.c_str(), StartMenuFolderName().c_str());
}

// The token of this process is elevated (an administrator's full rights on
// a system that splits them).
bool IsElevated()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    // TokenElevation is known to Windows Vista and later, which is why LaunchUnelevated tests the
    // version before it asks here. A query that fails counts as not elevated.
    bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                    elevation.TokenIsElevated;
    CloseHandle(token);
    return elevated;
}

// Starts the program through the desktop shell, with the rights of the
// user's own desktop rather than this process's elevated ones.
bool ShellExecuteFromDesktop(const std::string& path)
{
    // Walks from the shell's list of windows to the desktop window, its browser, its active view,
    // the view's background object and at last the shell's application object. That object belongs
    // to the running desktop shell, so a program it starts gets the shell's token and not this
    // process's. COM must already be initialised on the thread; LaunchUnelevated sees to that.
    ComRelease<IShellWindows> windows;
    if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                reinterpret_cast<void**>(&windows.pointer))))
        return false;
    VARIANT none;
    VariantInit(&none);
    long window = 0;
    ComRelease<IDispatch> desktop;
    // A desktop that is not found is answered with S_FALSE, which FAILED would let pass, so the
    // result is compared with S_OK and the pointer is tested as well.
    if (windows.pointer->FindWindowSW(&none, &none, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, &desktop.pointer) !=
            S_OK ||
        !desktop.pointer)
        return false;
    ComRelease<IServiceProvider> services;
    ComRelease<IShellBrowser> browser;
    ComRelease<IShellView> view;
    ComRelease<IDispatch> background;
    ComRelease<IShellFolderViewDual> folderView;
    ComRelease<IDispatch> application;
    ComRelease<IShellDispatch2> shell;
    // Each step uses the pointer filled by an earlier one. The || stops at the first failure, so a
    // pointer that was never filled is not used.
    if (FAILED(desktop.pointer->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&services.pointer))) ||
        FAILED(services.pointer->QueryService(SID_STopLevelBrowser, IID_IShellBrowser,
                                              reinterpret_cast<void**>(&browser.pointer))) ||
        FAILED(browser.pointer->QueryActiveShellView(&view.pointer)) ||
        FAILED(view.pointer->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch,
                                           reinterpret_cast<void**>(&background.pointer))) ||
        FAILED(background.pointer->QueryInterface(IID_IShellFolderViewDual,
                                                  reinterpret_cast<void**>(&folderView.pointer))) ||
        FAILED(folderView.pointer->get_Application(&application.pointer)) ||
        FAILED(application.pointer->QueryInterface(IID_IShellDispatch2, reinterpret_cast<void**>(&shell.pointer))))
        return false;
    // ShellExecute takes a BSTR that stays the caller's, so it is freed here once the call is
    // back.
    BSTR file = SysAllocString(UTF8StringToWide(path).c_str());
    // Stands in for the arguments, folder, verb and window state alike; an empty VARIANT leaves
    // each at the shell's default.
    VARIANT empty;
    VariantInit(&empty);
    HRESULT started = shell.pointer->ShellExecute(file, empty, empty, empty, empty);
    SysFreeString(file);
    return SUCCEEDED(started);
}

// The target's drive and folder, as the link's working folder: up to its
// last separator, else its drive. (The C runtime's splitting call that
// bounds its parts is missing from Windows XP's.)
std::wstring WorkingFolderOf(const std::wstring& target)
{
    // "C:\Games\a.exe" has its last separator at index 8, so the first 9 characters, "C:\Games\",
    // are returned. "C:a.exe" has none and gives "C:", and a bare "a.exe" gives an empty text.
    size_t cut = target.find_last_of(L"\\/");
    if (cut != std::wstring::npos)
        return target.substr(0, cut + 1);
    return target.size() >= 2 && target[1] == L':' ? target.substr(0, 2) : L"";
}

// The text in the system's ANSI code page, through UTF-16, in 260 bytes.
std::string ToAnsi(const std::wstring& text)
{
    char buffer[MAX_PATH] = "";
    // The length -1 has the terminator converted along with the text. A text that does not fit is
    // left without one, so the last byte is set to zero afterwards.
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer, sizeof buffer, nullptr, nullptr);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// Takes the link as IUnknown so that the wide and the narrow interface can both be passed; either
// one is asked for IPersistFile.
bool SaveLink(IUnknown* link, const std::wstring& shortcut)
{
    ComRelease<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.pointer))))
        return false;
    return SUCCEEDED(file.pointer->Save(shortcut.c_str(), TRUE));
}

// The bytes the link file holds (what IPersistFile::Save writes), from a
// stream in memory.
bool SaveLinkBytes(IUnknown* link, std::string* bytes)
{
    ComRelease<IPersistStream> persist;
    ComRelease<IStream> stream;
    // With a null handle the stream allocates its own memory, and TRUE ties that memory to the
    // stream's life. The bytes must therefore be copied out while the stream still exists.
    if (FAILED(link->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist.pointer))) ||
        FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream.pointer)) ||
        FAILED(persist.pointer->Save(stream.pointer, TRUE)))
        return false;
    HGLOBAL memory = nullptr;
    ULARGE_INTEGER end{};
    LARGE_INTEGER none{};
    // The memory block can be larger than what was written, so its size is no measure of the link.
    // Moving by zero from the current position reports where Save stopped, which is the true
    // length; zero bytes count as a failure.
    if (FAILED(GetHGlobalFromStream(stream.pointer, &memory)) ||
        FAILED(stream.pointer->Seek(none, STREAM_SEEK_CUR, &end)) || end.QuadPart == 0)
        return false;
    const void* data = GlobalLock(memory);
    if (!data)
        return false;
    bytes->assign(static_cast<const char*>(data), size_t(end.QuadPart));
    GlobalUnlock(memory);
    return true;
}

bool SetWideValue(HKEY key, const wchar_t* name, const std::string& text)
{
    std::wstring wide = UTF8StringToWide(text);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                          DWORD(wide.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

bool IsWindowsNT() { return GetVersion().dwPlatformId > VER_PLATFORM_WIN32_WINDOWS; }
// Windows 9x and NT 4 report major version 4, Windows 2000 reports 5.0 and XP 5.1, so 5 is the
// first to pass here and 6 the first to pass in the Vista test.
bool IsWindows2000OrLater() { return GetVersion().dwMajorVersion > 4; }
bool IsWindowsVistaOrLater() { return GetVersion().dwMajorVersion > 5; }

// Builds a temporary descriptor whose single entry admits Administrators and lets AccessCheck
// judge the token against it. Looking for the group in the token's list would not be enough: an
// unelevated administrator's token still carries the group, but only for denying, and such a group
// does not satisfy an entry that allows.
bool IsUserAdministrator()
{
    // Windows 9x has no access tokens, so there is nothing to test.
    if (GetVersion().dwPlatformId < VER_PLATFORM_WIN32_NT)
        return true;
    HANDLE token = nullptr;
    // A thread has a token of its own only while it impersonates someone. ERROR_NO_TOKEN is thus
    // the usual case and leads on to the process's token, while any other error leaves the
    // question open and is answered with false.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, TRUE, &token)) {
        if (GetLastError() != ERROR_NO_TOKEN)
            return false;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token))
            return false;
    }
    // These start as null so that the clean-up at the end can tell which of them were obtained,
    // wherever the chain of calls stopped.
    HANDLE impersonation = nullptr;
    PSID administrators = nullptr;
    PACL acl = nullptr;
    BOOL granted = FALSE;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // AccessCheck accepts only an impersonation token, and a process's token is a primary one, so
    // a duplicate is made.
    if (DuplicateToken(token, SecurityImpersonation, &impersonation) &&
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &administrators)) {
        // These two bits have a meaning only within this function: the entry, the mapping and the
        // requested access all use them, and no real object is involved.
        const DWORD read = 1, write = 2;
        // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, so one DWORD is taken
        // off. With two sub-authorities the SID has 16 bytes, which makes 8 + 12 + 16 - 4 = 32.
        DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(administrators) - sizeof(DWORD);
        acl = static_cast<PACL>(LocalAlloc(LPTR, aclSize));
        SECURITY_DESCRIPTOR descriptor;
        // The owner and the group are set besides the access list because AccessCheck refuses a
        // descriptor that lacks either.
        if (acl && InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            InitializeAcl(acl, aclSize, ACL_REVISION2) &&
            AddAccessAllowedAce(acl, ACL_REVISION2, read | write, administrators) &&
            SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
            SetSecurityDescriptorGroup(&descriptor, administrators, FALSE) &&
            SetSecurityDescriptorOwner(&descriptor, administrators, FALSE)) {
            GENERIC_MAPPING mapping = {read, write, 0, read | write};
            PRIVILEGE_SET privileges;
            DWORD privilegesSize = sizeof privileges;
            DWORD grantedAccess = 0;
            // The return value only says whether the check could be made; its verdict is in
            // granted. A check that could not be made counts as a refusal.
            if (!AccessCheck(&descriptor, impersonation, read, &mapping, &privileges, &privilegesSize,
                             &grantedAccess, &granted))
                granted = FALSE;
        }
    }
    // Reached after success and failure alike. Each item goes back through the call that matches
    // its allocation: LocalFree for the list, FreeSid for the SID.
    if (acl)
        LocalFree(acl);
    if (administrators)
        FreeSid(administrators);
    if (impersonation)
        CloseHandle(impersonation);
    CloseHandle(token);
    return granted != FALSE;
}

bool IsSupportedOS()
{
    OSVERSIONINFOW version = GetVersion();
    const char* symbol;
    // Win32s has no symbol in the product table and is refused outright, while a platform id
    // unknown to this code is let through.
    if (version.dwPlatformId == VER_PLATFORM_WIN32s)
        return false;
    if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS)
        symbol = "{Win9x_SupportedOS}";
    else if (version.dwPlatformId == VER_PLATFORM_WIN32_NT)
        symbol = "{WinNT_SupportedOS}";
    else
        return true;
    // Each number keeps its -1 unless it is read. A text of "5" alone leaves the minor at -1, so
    // 5.1 is refused but 6.0 still passes on its major version.
    int major = -1, minor = -1;
    std::sscanf(InstallerProductData.Substitute(symbol).c_str(), "%d,%d", &major, &minor);
    // Compared unsigned, so a minimum that did not read (-1) is never reached.
    uint32_t wantMajor = uint32_t(major), wantMinor = uint32_t(minor);
    // The minor version counts only when the majors are equal. With a minimum of "5,1", version
    // 5.0 is refused, 5.1 passes, and 6.0 passes although its minor is lower.
    return version.dwMajorVersion > wantMajor ||
           (version.dwMajorVersion == wantMajor && version.dwMinorVersion >= wantMinor);
}

std::string GetLanguageName(LANGID language)
{
    // A language id holds the primary language in its low 10 bits and the sublanguage above them.
    // 0x0809 splits into English and 2, the United Kingdom, and gives "UK"; 0x0C07, Austrian
    // German, gives "German" because the sublanguage is not looked at there.
    switch (PRIMARYLANGID(language)) {
    case LANG_CHINESE:
        if (SUBLANGID(language) == SUBLANG_CHINESE_TRADITIONAL)
            return "TraditionalChinese";
        if (SUBLANGID(language) == SUBLANG_CHINESE_SIMPLIFIED)
            return "SimplifiedChinese";
        // Other Chinese sublanguages, such as 0x0C04 for Hong Kong, take the same fallback as a
        // language that is not in the table.
        return "English";
    case LANG_GERMAN:
        return "German";
    case LANG_ENGLISH:
        return SUBLANGID(language) == SUBLANG_ENGLISH_UK ? "UK" : "English";
    case LANG_SPANISH:
        return "Spanish";
    case LANG_FRENCH:
        return "French";
    case LANG_ITALIAN:
        return "Italian";
    case LANG_JAPANESE:
        return "Japanese";
    case LANG_KOREAN:
        return "Korean";
    default:
        return "English";
    }
}

std::string GetUserLanguageName() { return GetLanguageName(GetUserDefaultLangID()); }

bool GetShellFolderPath(HWND owner, wchar_t* path, int folder, bool create)
{
    using Function = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
    // Filled on first use without a lock: a racing first caller only looks
    // the same function up again.
    static Function function = [] {
        // A library that does not load, or that lacks the function, passes the search on to the
        // next. The one that has it is not unloaded, because the pointer into it is kept for as
        // long as the process runs.
        for (const wchar_t* library : {L"shell32.dll", L"unicows.dll"}) {
            HMODULE module = LoadLibraryW(library);
            if (!module)
                continue;
            if (FARPROC found = GetProcAddress(module, "SHGetSpecialFolderPathW"))
                return reinterpret_cast<Function>(reinterpret_cast<void*>(found));
        }
        return Function(nullptr);
    }();
    // The outcome of the search is kept even when nothing was found, so later calls fail here
    // without searching again.
    if (!function)
        return false;
    return function(owner, path, folder, create) != FALSE;
}

std::string GetDesktopFolder()
{
    if (IsWindowsNT()) {
        std::string common = ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY);
        if (!common.empty())
            return common;
    }
    return ShellFolder(CSIDL_DESKTOP);
}

std::string GetStartMenuFolder()
{
    return WithStartMenuName(ShellFolder(IsWindowsNT() ? CSIDL_COMMON_PROGRAMS : CSIDL_PROGRAMS));
}

std::string GetUserStartMenuFolder() { return WithStartMenuName(ShellFolder(CSIDL_PROGRAMS)); }

std::string GetWindowsFolder()
{
    wchar_t folder[MAX_PATH] = L"";
    UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
    // A return value of MAX_PATH or more is the size the path would need, not the length of a text
    // that was written. The buffer then holds no usable path, as after a failure, and is emptied.
    if (length == 0 || length >= MAX_PATH)
        folder[0] = L'\0';
    return WideCStringToUTF8(folder) + "\\";
}

std::string GetProgramFilesFolder()
{
    if (IsWindowsNT()) {
        wchar_t path[MAX_PATH] = L"";
        GetShellFolderPath(nullptr, path, CSIDL_PROGRAM_FILES, false);
        return WideCStringToUTF8(path) + "\\";
    }
    std::string folder = "C:\\Program Files\\";
    // Only the drive letter at index 0 is exchanged, so the drives are tried as "C:\Program
    // Files\", "D:\Program Files\" and so on up to Z.
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        folder[0] = letter;
        if (File::IsDirectory(folder.c_str()))
            return folder;
    }
    // The loop left Z in place, so the letter is set back to C for the default.
    folder[0] = 'C';
    return folder;
}

std::string FormatShortcutFileName(const std::string& name) { return FormatText("%s.lnk", name.c_str()); }

// The link through whichever interface the shell offers, wide first,
// handed to save.
static bool MakeShortcut(const std::wstring& target, const std::wstring& description,
                         const std::function<bool(IUnknown* link)>& save)
{
    std::wstring working = WorkingFolderOf(target);
    ComRelease<IShellLinkW> wide;
    // The narrow interface is tried only when the wide one cannot be created. Once a link exists,
    // the result of save is final, and a failed save does not lead to a second try.
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&wide.pointer)))) {
        wide.pointer->SetPath(target.c_str());
        wide.pointer->SetDescription(description.c_str());
        wide.pointer->SetWorkingDirectory(working.c_str());
        return save(wide.pointer);
    }
    ComRelease<IShellLinkA> narrow;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                   reinterpret_cast<void**>(&narrow.pointer)))) {
        narrow.pointer->SetPath(ToAnsi(target).c_str());
        narrow.pointer->SetDescription(ToAnsi(description).c_str());
        narrow.pointer->SetWorkingDirectory(ToAnsi(working).c_str());
        return save(narrow.pointer);
    }
    return false;
}

// The call with COM initialised on this thread, balanced: an S_FALSE
// (already initialised) counts too.
static bool WithCom(const std::function<bool()>& call)
{
    // Initialising fails when the thread already uses COM in another mode. The call is still made,
    // since COM is running, but CoUninitialize must then be left out or it would undo someone
    // else's initialisation.
    HRESULT initialised = CoInitialize(nullptr);
    // The interface pointers are locals of the functions called here, so they are gone before COM
    // is closed on this thread.
    bool done = call();
    if (SUCCEEDED(initialised))
        CoUninitialize();
    return done;
}

bool WriteShortcutFile(const std::string& target, const std::string& shortcut, const std::string& description)
{
    return WithCom([&] {
        return MakeShortcut(UTF8StringToWide(target), UTF8StringToWide(description),
                            [&](IUnknown* link) { return SaveLink(link, UTF8StringToWide(shortcut)); });
    });
}

// The text behind bytes is assigned in the last step of SaveLinkBytes, so after a failure it still
// holds what it held before.
bool MakeShortcutBytes(const std::string& target, const std::string& description, std::string* bytes)
{
    return WithCom([&] {
        return MakeShortcut(UTF8StringToWide(target), UTF8StringToWide(description),
                            [&](IUnknown* link) { return SaveLinkBytes(link, bytes); });
    });
}

InstallResult CreateShortcutResult(const std::string& target, const std::string& shortcut,
                                   const std::string& description, const std::string& working,
                                   const std::string& base)
{
    bool saved = false;
    std::string bytes;
    // Without a working path, or with one that equals the shortcut's, there is no separate place
    // to build the file, so the link is saved straight to its destination.
    if (working.empty() || working == shortcut) {
        saved = WriteShortcutFile(target, shortcut, description);
    } else {
        // "C:\a\b.tmp" has its last separator at index 4 and gives the 5 characters "C:\a\". When
        // there is no separator, npos + 1 wraps to 0 and the folder is empty.
        const std::string folder = base.empty() ? working.substr(0, working.find_last_of("\\/") + 1) : base;
        // The link is built completely in memory first. If COM fails, the && stops here and
        // nothing on the disk has been touched.
        saved = MakeShortcutBytes(target, description, &bytes) &&
                !ReplaceWithWholeFile(folder, working, shortcut, {bytes}).IsFailure();
    }
    if (saved)
        return InstallResult::MakeMessage(FormatLocalized("{CreatedShortcut%s}", ToBackslashes(shortcut).c_str()));
    return InstallResult::MakeWarning(FormatLocalized("{CouldntCreateShortcut%s}", String::GetFilePart(target.c_str())));
}

InstallResult CheckNotSystemDirectory(const std::string& destination)
{
    if (IsInWindowsFolder(destination))
        return InstallResult::MakeError(FormatLocalized("{CannotInstallInSystemDirectory}"));
    return InstallResult();
}

InstallResult DeleteFileOrFolder(const std::string& path)
{
    bool deleted = false;
    switch (File::GetFileKind(path.c_str())) {
    case FileKind::Regular:
        deleted = File::Delete(path.c_str());
        break;
    case FileKind::Directory:
        deleted = File::DeleteDirectory(path.c_str());
        break;
    // A path that is missing or is neither a file nor a folder is left alone; deleted stays false,
    // so it is reported as an error.
    default:
        break;
    }
    if (deleted)
        return InstallResult();
    return InstallResult::MakeError(FormatLocalized("{ErrorDeletingFile%s}", ToBackslashes(path).c_str()));
}

// Builds a new list from the entries of current and one more for the Users group; current itself
// is not altered. The new list belongs to the caller, who releases it with LocalFree. The result
// is a Windows error code, ERROR_SUCCESS when merged was filled.
DWORD MergeUsersModifyAccess(PACL current, PACL* merged)
{
    // Read, write, run and delete (FILE_GENERIC_READ | FILE_GENERIC_WRITE |
    // FILE_GENERIC_EXECUTE | DELETE): what patching the game needs, without
    // WRITE_DAC or WRITE_OWNER on every file below.
    constexpr DWORD ModifyRights = 0x1301BF;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID users = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0,
                                  &users))
        return GetLastError();
    EXPLICIT_ACCESS_W entry = {};
    entry.grfAccessPermissions = ModifyRights;
    // GRANT_ACCESS adds to the rights the group already has, where SET_ACCESS would replace them.
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field carries a pointer to the SID in place of a name, hence the
    // cast. The SID must stay alive until the list has been made, so it is freed only after that
    // call.
    entry.Trustee.ptstrName = static_cast<LPWSTR>(users);
    DWORD code = SetEntriesInAclW(1, &entry, current, merged);
    FreeSid(users);
    return code;
}

bool GrantEveryoneFullAccess(const wchar_t* folder)
{
    PACL current = nullptr, merged = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The list returned in current lies inside descriptor and is not an allocation of its own. The
    // descriptor must outlive the merge, and it alone is freed at the end.
    if (GetNamedSecurityInfoW(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool granted = false;
    if (MergeUsersModifyAccess(current, &merged) == ERROR_SUCCESS) {
        // Only the access list is named in the flags, so the owner and the group stay as they are.
        // The call also passes inheritable entries on to files and folders that already exist
        // below.
        granted = SetNamedSecurityInfoW(const_cast<LPWSTR>(folder), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, merged, nullptr) == ERROR_SUCCESS;
        LocalFree(merged);
    }
    LocalFree(descriptor);
    return granted;
}

bool LaunchUnelevated(const std::string& path)
{
    // The desktop's shell starts a program without saying whether it could.
    if (!File::IsRegularFile(path.c_str()))
        return false;
    // Before Vista there is no split between full and limited tokens, and a process that is not
    // elevated has no extra rights to hide, so in both cases the program is started directly.
    if (!IsWindowsVistaOrLater() || !IsElevated())
        return LaunchProgram(path.c_str(), nullptr, nullptr);
    // A program in a folder any user may write must not run with this
    // process's rights: through the desktop's shell, or not at all.
    HRESULT com = CoInitialize(nullptr);
    bool started = ShellExecuteFromDesktop(path);
    if (SUCCEEDED(com))
        CoUninitialize();
    return started;
}

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be visible in this file only.
const wchar_t* const UninstallRegistryKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

bool WriteUninstallRegistryEntry(const std::string& product, const std::string& iconPath,
                                 const std::string& uninstaller)
{
    HKEY parent = nullptr, entry = nullptr;
    // Making a sub-key is the only right asked of the parent, as nothing else is done with it.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, UninstallRegistryKey, 0, KEY_CREATE_SUB_KEY, &parent) != ERROR_SUCCESS)
        return false;
    // An entry that exists already is opened and not refused, so installing again overwrites the
    // values of the earlier install.
    if (RegCreateKeyExW(parent, UTF8StringToWide(product).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &entry, nullptr) != ERROR_SUCCESS) {
        RegCloseKey(parent);
        return false;
    }
    // Every value is written even after one failed; an entry without them
    // is no entry.
    bool written = SetWideValue(entry, L"DisplayIcon", iconPath);
    // The call stands to the left of &&, so it is made even when written is already false; the
    // other way round, one failure would skip the values after it.
    written = SetWideValue(entry, L"DisplayName", product) && written;
    written = SetWideValue(entry, L"UninstallString", uninstaller) && written;
    written = SetWideValue(entry, L"Publisher", "Vardmoor Entertainment") && written;
    RegCloseKey(entry);
    RegCloseKey(parent);
    // Done even when a value could not be written, since the entry may have changed all the same.
    ClearArpCacheEntry(product);
    return written;
}

void ClearArpCacheEntry(const std::string& product)
{
    const wchar_t* cache = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache";
    std::wstring name = UTF8StringToWide(product);
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY key = nullptr;
        // A hive without the cache, or one that may not be opened, is passed over so that the
        // other is still tried.
        if (RegOpenKeyExW(hive, cache, 0, DELETE, &key) != ERROR_SUCCESS)
            continue;
        RegDeleteKeyW(key, name.c_str());
        RegCloseKey(key);
    }
}

}  // namespace Vardmoor
