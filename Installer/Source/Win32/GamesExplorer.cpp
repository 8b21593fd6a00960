/*
 * Registers and refreshes a game through the IGameExplorer COM object, and writes its tasks as
 * shell link files. Each registration call opens a ComScope, creates the object, makes one call on
 * it and releases it. A task shortcut goes through a fixed chain: the tasks root, the GUID, kind
 * and index, the checked link name, the directory, and CreateShellLink last. Only the address of
 * the known-folder function is kept between calls. A refusal for the name or the length leaves its
 * reason in the thread's last error.
 */
#include "Win32/GamesExplorer.h"

#include <knownfolders.h>
#include <objbase.h>
#include <oleauto.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "InstallResult.h"
#include "InstallerStrings.h"
#include "System/File/File.h"

namespace Vardmoor {

// The Games Explorer's interface, which the platform headers here lack:
// IUnknown, then its four methods in this order. Outside the anonymous
// namespace: there, with no class of this file deriving from it, the
// compiler would take every call through it for unreachable.
enum GameInstallScope { GIS_NOT_INSTALLED = 1, GIS_CURRENT_USER = 2, GIS_ALL_USERS = 3 };
struct IGameExplorer : IUnknown {
    // Calls go by position in the table, so the order and the signatures here are binding; a moved
    // line would call another method.
    virtual HRESULT STDMETHODCALLTYPE AddGame(BSTR executable, BSTR installFolder, GameInstallScope scope,
                                              GUID* instance) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveGame(GUID instance) = 0;
    virtual HRESULT STDMETHODCALLTYPE UpdateGame(GUID instance) = 0;
    virtual HRESULT STDMETHODCALLTYPE VerifyAccess(BSTR executable, BOOL* hasAccess) = 0;
};

namespace {

const CLSID CLSID_GameExplorer = {0x9A5EA990, 0x3034, 0x4D6F, {0x91, 0x28, 0x01, 0xF3, 0xC6, 0x10, 0x22, 0xBC}};
const IID IID_IGameExplorer = {0xE7B2FB72, 0xD728, 0x49B3, {0xA5, 0xF2, 0x18, 0xEB, 0xF5, 0xF1, 0x34, 0x9E}};

// Counts the terminating zero: a text of 259 characters passes the checks below, one of 260 does
// not.
constexpr size_t TaskPathSize = 260;

// CoInitialize for the life of a call; the matching CoUninitialize runs
// for every success, S_FALSE included.
class ComScope {
public:
    ComScope() : result_(CoInitialize(nullptr)) {}
    ~ComScope()
    {
        // S_FALSE has raised the thread's COM count as S_OK does. RPC_E_CHANGED_MODE has not, and
        // a CoUninitialize then would take away the count of whoever initialised the thread.
        if (SUCCEEDED(result_))
            CoUninitialize();
    }
    HRESULT Result() const { return result_; }

private:
    HRESULT result_;
};

// Either an object the caller must release, or null with a failing *result; the callers return
// *result as it is and rely on that.
IGameExplorer* CreateGameExplorer(HRESULT* result)
{
    IGameExplorer* explorer = nullptr;
    *result = CoCreateInstance(CLSID_GameExplorer, nullptr, CLSCTX_INPROC_SERVER, IID_IGameExplorer,
                               reinterpret_cast<void**>(&explorer));
    if (*result != S_OK || !explorer) {
        if (explorer)
            explorer->Release();
        // A success code without a usable object must not reach the caller as success: S_FALSE, or
        // S_OK with a null pointer, becomes E_NOINTERFACE, while a real failure keeps its own
        // code.
        if (SUCCEEDED(*result))
            *result = E_NOINTERFACE;
        return nullptr;
    }
    return explorer;
}

using KnownFolderFunction = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);

KnownFolderFunction FindKnownFolderFunction()
{
    // Looked up once; the same address for every caller.
    static KnownFolderFunction function = [] {
        // The library is never freed, so the stored address stays good. A failed lookup is stored
        // too: null then remains the answer until the program ends.
        HMODULE shell = LoadLibraryW(L"shell32.dll");
        FARPROC found = shell ? GetProcAddress(shell, "SHGetKnownFolderPath") : nullptr;
        return reinterpret_cast<KnownFolderFunction>(reinterpret_cast<void*>(found));
    }();
    return function;
}

// The task file's path, refused when the name is not a plain file name or
// the path would not fit: a cut path names another file.
bool MakeTaskPath(const std::string& folder, const char* format, const std::string& name, std::wstring* path)
{
    // Checked before the text is put together: afterwards a separator in the name could not be
    // told from those of the folder.
    if (!IsGameTaskName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::string text = FormatText(format, folder.c_str(), name.c_str());
    if (text.size() >= TaskPathSize) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    *path = UTF8StringToWide(text);
    return true;
}

}  // namespace

bool IsGameTaskName(const std::string& name)
{
    // Single dots pass wherever they stand, but two in a row are refused even inside a name, as in
    // "a..b".
    return name.find_first_of("\\/:") == std::string::npos && name.find("..") == std::string::npos;
}

HRESULT GamesExplorerAddGame(const std::string& installFolder, const std::string& executable, GUID* instance)
{
    // Declared first and so destroyed last: the explorer is released while COM is still up on this
    // thread.
    ComScope com;
    if (FAILED(com.Result()))
        return com.Result();
    // Left unset here because CreateGameExplorer writes it on every path.
    HRESULT result;
    IGameExplorer* explorer = CreateGameExplorer(&result);
    if (explorer) {
        BSTR path = SysAllocString(UTF8StringToWide(executable).c_str());
        BSTR folder = SysAllocString(UTF8StringToWide(installFolder).c_str());
        result = explorer->AddGame(path, folder, GIS_ALL_USERS, instance);
        explorer->Release();
        // The strings remain the caller's after AddGame, so both are freed whether or not it
        // succeeded.
        SysFreeString(path);
        SysFreeString(folder);
    }
    return result;
}

HRESULT GamesExplorerUpdateGame(GUID instance)
{
    ComScope com;
    if (FAILED(com.Result()))
        return com.Result();
    HRESULT result;
    IGameExplorer* explorer = CreateGameExplorer(&result);
    if (explorer) {
        result = explorer->UpdateGame(instance);
        explorer->Release();
    }
    return result;
}

bool GetGameTasksFolder(std::string* out, bool allUsers)
{
    out->clear();
    KnownFolderFunction function = FindKnownFolderFunction();
    if (!function)
        return false;
    PWSTR path = nullptr;
    if (FAILED(function(allUsers ? FOLDERID_PublicGameTasks : FOLDERID_GameTasks, 0, nullptr, &path)))
        return false;
    *out += WideCStringToUTF8(path);
    // The shell allocates the path and leaves it to the caller to free.
    CoTaskMemFree(path);
    return true;
}

bool FormatGameTaskFolder(std::string* out, const GUID& instance, int index, const char* kind, bool allUsers)
{
    std::string root;
    if (!GetGameTasksFolder(&root, allUsers))
        return false;
    wchar_t guid[TaskPathSize];
    if (StringFromGUID2(instance, guid, int(TaskPathSize)) == 0)
        return false;
    *out = FormatText("%s\\%s\\%s\\%d\\", root.c_str(), MakeUpperCase(WideCStringToUTF8(guid)).c_str(), kind, index);
    // On this refusal *out still holds the overlong text, so only the return value tells whether
    // it can be used.
    if (out->size() >= TaskPathSize) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

// One object seen through two interfaces: IShellLinkW collects the fields, IPersistFile writes
// them to disk. Both are released before the ComScope ends. A null argument or working folder is
// left unset, an empty one is set.
bool CreateShellLink(const wchar_t* target, const wchar_t* path, const wchar_t* arguments, const wchar_t* working)
{
    ComScope com;
    if (FAILED(com.Result()))
        return false;
    IShellLinkW* link = nullptr;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                      reinterpret_cast<void**>(&link));
    if (SUCCEEDED(result)) {
        link->SetPath(target);
        if (arguments)
            link->SetArguments(arguments);
        if (working)
            link->SetWorkingDirectory(working);
        IPersistFile* file = nullptr;
        result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
        if (SUCCEEDED(result)) {
            result = file->Save(path, TRUE);
            file->Release();
        }
        link->Release();
    }
    return SUCCEEDED(result);
}

bool CreateSupportTaskShortcut(const GUID& instance, int index, const std::string& name, const std::string& target,
                               bool allUsers)
{
    // The condition below stops at its first failure, and the directory comes last in it: a
    // refused name or an overlong path leaves no folder behind.
    std::string folder;
    std::wstring path;
    // The folder ends with a backslash already, so the name follows two,
    // which Windows reads as one.
    if (!FormatGameTaskFolder(&folder, instance, index, "SupportTasks", allUsers) ||
        !MakeTaskPath(folder, "%s\\%s.lnk", name, &path) || !File::MakeDirectory(folder.c_str(), true))
        return false;
    return CreateShellLink(UTF8StringToWide(target).c_str(), path.c_str(), nullptr, nullptr);
}

bool CreatePlayTaskShortcut(const GUID& instance, int index, const std::string& name, const std::string& program,
                            const std::string& arguments, const std::string& working, bool allUsers)
{
    std::string folder;
    std::wstring path;
    if (!FormatGameTaskFolder(&folder, instance, index, "PlayTasks", allUsers) ||
        !MakeTaskPath(folder, "%s%s.lnk", name, &path) || !File::MakeDirectory(folder.c_str(), true))
        return false;
    // The converted strings are temporaries that live until the call returns, so the pointers into
    // them hold for its whole length.
    return CreateShellLink(UTF8StringToWide(program).c_str(), path.c_str(), UTF8StringToWide(arguments).c_str(),
                           UTF8StringToWide(working).c_str());
}

}  // namespace Vardmoor
