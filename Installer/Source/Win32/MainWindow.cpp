/*
 * Keeps one hidden window, held in g_mainWindow, through which other threads and the tray icon
 * hand work to the user-interface thread. CreateMainWindow completes the class record built at
 * static initialisation, registers it and creates the window. RunMessageLoop then offers each
 * message to the modeless dialogs and dispatches it normally if none takes it. MainWindowProc runs
 * the callbacks and disc requests it can claim; a close either cancels a running install or posts
 * the quit that ends the loop. The rest are helpers around that window: the tray balloon, the
 * restart, the search for a running installer, and wrappers that start the install's dialogs.
 */
#include "Win32/MainWindow.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <vector>

#include "App/InstallerEngine.h"
#include "App/Startup.h"
#include "Conditions.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/Lock/Lock.h"
#include "System/Thread/Thread.h"
#include "Win32/Bridge.h"
#include "Win32/DialogHelpers.h"
#include "Win32/Dialogs.h"
#include "Win32/ProgressWindow.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

// Twelve fields of 4 bytes: the build stops here if the target is not 32-bit.
static_assert(sizeof(WNDCLASSEXW) == 48);
// The tray record as Windows 2000 knows it; mingw's own size is of a later one.
constexpr DWORD NotifyIconDataSize = 936;
// The older record ends where guidItem begins, so the fields up to dwInfoFlags, which the balloon
// needs, are still inside the size.
static_assert(offsetof(NOTIFYICONDATAW, guidItem) == NotifyIconDataSize);

namespace {

// The shell knows the icon by window and id together, so adding and deleting have to use the same
// id.
constexpr UINT TrayIconId = 0;
constexpr UINT ClassStyle = CS_OWNDC | CS_HREDRAW | CS_VREDRAW;  // 0x23
// WS_VISIBLE is left out, which is why the window is created hidden.
constexpr DWORD WindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // 0xCA0000
static_assert(ClassStyle == 0x23 && WindowStyle == 0xCA0000);

// Fills in what is known at static initialisation and uses no other global, so the order in which
// files are initialised does not matter. The instance and the class name stay null until
// CreateMainWindow sets them, along with the final icons.
WNDCLASSEXW InitMainWindowClass()
{
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = ClassStyle;
    windowClass.lpfnWndProc = MainWindowProc;
    windowClass.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    windowClass.hIconSm = windowClass.hIcon;
    windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    // A system colour is passed as its index plus one, so that index 0 is not mistaken for a null
    // brush.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    return windowClass;
}

// Offered every message of the loop first, in the order they were added.
// User-interface thread only.
std::vector<HWND>& ModelessDialogs()
{
    static std::vector<HWND> dialogs;
    return dialogs;
}

OnceFlag g_iconsOnce;
InstallerIcons g_icons = {};

// Runs under g_iconsOnce. Both handles start null and stay so when the executable is missing or
// has no icon; then the system icon steps in.
void LoadInstallerIcons(void*)
{
    std::string exe = GetBootstrapEXE();
    HICON large = nullptr, little = nullptr;
    if (File::IsRegularFile(exe.c_str()))
        ExtractIconExW(UTF8StringToWide(exe).c_str(), 0, &large, &little, 1);
    HICON fallback = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    g_icons.largeIcon = large ? large : fallback;
    // A missing small icon is replaced by the program's large one before the system icon is
    // considered.
    g_icons.smallIcon = little ? little : (large ? large : fallback);
}

// Any answer but Yes counts as no, including a message box that could not be shown.
bool AskWithMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption)
{
    return MessageBoxW(owner, text.c_str(), caption.c_str(), MB_YESNO) == IDYES;
}

RestartQuestion g_restartQuestion = AskWithMessageBox;
RestartAction g_restartAction = RestartWindows;

// Has the shape of a posted callback; MainWindowProc ignores the 0 it returns.
int ToggleProgressWindowCall(void*)
{
    ProgressWindowShow(true);
    return 0;
}

// The first visible window of the process found; its child when the
// top-level window itself is hidden.
struct ActivationSearch {
    DWORD process;
    // Once set, it ends the enumeration, so no later window takes the foreground from the one
    // chosen.
    bool done;
};

BOOL CALLBACK BringChildToFront(HWND child, LPARAM lParam)
{
    if (!IsWindowVisible(child))
        return TRUE;
    SetForegroundWindow(child);
    reinterpret_cast<ActivationSearch*>(lParam)->done = true;
    return FALSE;
}

// Returning TRUE moves on to the next top-level window. If the hidden main window comes first,
// done stays false and the search goes on to, say, a visible progress window, which is raised and
// ends it.
BOOL CALLBACK BringProcessWindowToFront(HWND window, LPARAM lParam)
{
    ActivationSearch* search = reinterpret_cast<ActivationSearch*>(lParam);
    if (GetWindowProcessId(window) != search->process)
        return TRUE;
    if (IsWindowVisible(window)) {
        SetForegroundWindow(window);
        search->done = true;
    } else {
        EnumChildWindows(window, BringChildToFront, lParam);
    }
    return search->done ? FALSE : TRUE;
}

// The size counts wide characters including the terminator: with 64, at most 63 are copied and
// longer text is cut, still terminated.
void CopyWide(wchar_t* out, size_t size, const std::string& text)
{
    lstrcpynW(out, UTF8StringToWide(text).c_str(), static_cast<int>(size));
}

}  // namespace

MainWindow g_mainWindow = {InitMainWindowClass(), nullptr, {}, {}, 0, 0};

// The first call loads the icons; later calls return the same record, whose handles are shared and
// must not be destroyed by the caller.
const InstallerIcons& GetInstallerIcons()
{
    RunOnce(g_iconsOnce, LoadInstallerIcons, nullptr);
    return g_icons;
}

void SetProgramInstance(HINSTANCE instance)
{
    g_mainWindow.windowClass.hInstance = instance;
}

// Falls back to the executable's own module, so it is usable before SetProgramInstance.
HINSTANCE GetProgramInstance()
{
    return g_mainWindow.windowClass.hInstance ? g_mainWindow.windowClass.hInstance : GetModuleHandleW(nullptr);
}

// The class name is also what identifies a running installer: CreateMainWindow registers it and
// ActivateRunningInstaller searches for it. Both need the same ProductName in the table at that
// time; installers with different product names do not find each other.
std::wstring GetMainWindowClassName()
{
    return UTF8StringToWide(InstallerProductData.Substitute("(Vardmoor Entertainment) {ProductName} Installer"));
}

// Returns false if either the registration or the creation fails. A second call with the same
// class name fails at the registration. A caption set beforehand is kept.
bool CreateMainWindow()
{
    MainWindow& main = g_mainWindow;
    main.className = GetMainWindowClassName();
    if (main.caption.empty())
        main.caption = FormatLocalizedWide("{Installer}");
    const InstallerIcons& icons = GetInstallerIcons();
    main.windowClass.hInstance = GetProgramInstance();
    main.windowClass.hIcon = icons.largeIcon;
    main.windowClass.hIconSm = icons.smallIcon;
    // Points into main.className, so that string has to be assigned first and not changed before
    // the registration.
    main.windowClass.lpszClassName = main.className.c_str();
    if (!RegisterClassExW(&main.windowClass))
        return false;
    // MainWindowProc already receives messages during this call, while main.window is still null.
    main.window = CreateWindowExW(0, main.className.c_str(), main.caption.c_str(), WindowStyle, CW_USEDEFAULT, 0,
                                  main.width, main.height, nullptr, nullptr, main.windowClass.hInstance, nullptr);
    if (!main.window)
        return false;
    CenterWindow(main.window, nullptr);
    return true;
}

HWND GetMainWindowHandle()
{
    return g_mainWindow.window;
}

// Runs on the thread that created the window, so what it calls may use the dialogs and the
// modeless list without locking.
LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        return 0;
    case WM_CLOSE:
        // A close during an install only asks for cancellation. The window and the loop stay
        // alive, so the install can still reach this thread.
        if (InstallerEngine::IsInstalling()) {
            InstallerEngine::Cancel();
            return 0;
        }
        [[fallthrough]];
    case WM_DESTROY:
        if (Conditions.Contains("PromptForRestart")) {
            // Cleared before asking, because a message box runs its own message loop: another
            // close or destroy message arriving meanwhile would put the question again.
            Conditions.SetSystemCondition("PromptForRestart", false);
            AskToRestart(FormatLocalized("{Win32_GenericRestartMessage}"));
        }
        RemoveTrayIcon();
        PostQuitMessage(0);
        return 0;
    case WM_ERASEBKGND:
        InvalidateRect(window, nullptr, FALSE);
        return 1;
    case WM_APP_DISC_REQUEST: {
        // Only a request that RequestDisc registered is written through.
        DiscRequest* request = reinterpret_cast<DiscRequest*>(lParam);
        // The claim comes before the first read through the pointer. A result of 0 tells the
        // sender that nothing was asked, 1 that the prompt has run.
        if (!ClaimDiscRequest(request))
            return 0;
        DiscPrompt::Ask(GetProgramInstance(), GetOwnerWindow(), request->volumeLabel, request->checkFile,
                        request->discName, request->result);
        return 1;
    }
    case WM_APP_UI_CALLBACK: {
        // Only a record that PostToMainWindow registered is called.
        UICallback* record = reinterpret_cast<UICallback*>(wParam);
        if (!ClaimUICallback(record))
            return 0;
        record->function(record->argument);
        // After the claim the record belongs to this handler, which frees it once the function has
        // returned.
        delete record;
        return 1;
    }
    case WM_APP_TRAY_NOTIFY:
        // The notification is in lParam. Other tray events are ignored, so the icon goes when its
        // balloon times out or is clicked.
        if (lParam == NIN_BALLOONTIMEOUT || lParam == NIN_BALLOONUSERCLICK)
            RemoveTrayIcon();
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

void DispatchLoopMessage(MSG& message)
{
    // IsDialogMessageW translates and dispatches a message it takes, so dispatching again would
    // handle it twice. The immediate return also matters because a dialog's handler may add or
    // remove list entries, after which this iteration could not go on.
    for (HWND dialog : ModelessDialogs()) {
        if (IsDialogMessageW(dialog, &message))
            return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
}

void RunMessageLoop()
{
    MSG message;
    // GetMessageW gives 0 for the quit message and -1 for an error; comparing with 0 this way ends
    // the loop on both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchLoopMessage(message);
}

void AddModelessDialog(HWND dialog)
{
    std::vector<HWND>& dialogs = ModelessDialogs();
    // Adding a dialog twice keeps its first place, so it is offered each message once.
    if (std::find(dialogs.begin(), dialogs.end(), dialog) == dialogs.end())
        dialogs.push_back(dialog);
}

void RemoveModelessDialog(HWND dialog)
{
    std::vector<HWND>& dialogs = ModelessDialogs();
    // The others keep their order, and a handle that is not in the list changes nothing.
    dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), dialog), dialogs.end());
}

void PostCloseMainWindow()
{
    // Posted, so the caller does not wait; whether it cancels or quits is decided when
    // MainWindowProc handles it.
    PostMessageW(g_mainWindow.window, WM_CLOSE, 0, 0);
}

void ToggleProgressWindow()
{
    // Posted: the launcher's receiver thread must never wait for the
    // user-interface thread, which may itself wait for the receiver.
    PostToMainWindow(ToggleProgressWindowCall, nullptr, false);
}

// The argument is handed on as it is and must stay valid for as long as the entry function uses
// it, which may be long after this call.
bool StartWorkerThread(uint32_t (*entry)(void*), void* argument)
{
    ThreadRecord* record = nullptr;
    if (!Thread::Create(entry, argument, &record, nullptr, 0, 0))
        return false;
    // Gives up only this function's hold on the record; the thread runs on.
    Thread::Release(record);
    return true;
}

DWORD GetWindowProcessId(HWND window)
{
    if (!IsWindow(window))
        return 0;
    // Starts at 0 so that a window destroyed just after the check still gives 0.
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process;
}

// Chosen anew at each call, as the progress window comes and goes; a stored result could name a
// destroyed window.
HWND GetOwnerWindow()
{
    return g_progressWindow.window ? g_progressWindow.window : g_mainWindow.window;
}

void ShowTrayBalloon(const std::string& title, const std::string& text)
{
    if (!IsWindows2000OrLater() || !g_mainWindow.window)
        return;
    HWND foreground = GetForegroundWindow();
    // No balloon while one of the program's own windows is in front. With no foreground window at
    // all, the balloon is shown.
    if (foreground && GetWindowProcessId(foreground) == GetCurrentProcessId())
        return;
    NOTIFYICONDATAW data = {};
    data.cbSize = NotifyIconDataSize;
    data.hWnd = g_mainWindow.window;
    data.uID = TrayIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_INFO;
    data.uCallbackMessage = WM_APP_TRAY_NOTIFY;
    data.hIcon = GetInstallerIcons().smallIcon;
    // The sizes are those of the record's arrays, so the text may have 255 characters and its
    // title 63.
    CopyWide(data.szTip, 128, title);
    CopyWide(data.szInfo, 256, text);
    CopyWide(data.szInfoTitle, 64, title);
    data.uTimeout = 30000;
    data.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_ADD, &data);
    // uVersion shares its storage with uTimeout, so it may be set only after NIM_ADD has read the
    // 30000 milliseconds.
    data.uVersion = 3;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
}

// The result is ignored, so calling it without an icon present does no harm; the close path does
// so regardless.
void RemoveTrayIcon()
{
    if (!IsWindows2000OrLater() || !g_mainWindow.window)
        return;
    NOTIFYICONDATAW data = {};
    data.cbSize = NotifyIconDataSize;
    data.hWnd = g_mainWindow.window;
    data.uID = TrayIconId;
    Shell_NotifyIconW(NIM_DELETE, &data);
}

void SetRestartQuestion(RestartQuestion question)
{
    g_restartQuestion = question ? question : AskWithMessageBox;
}

void SetRestartAction(RestartAction action)
{
    g_restartAction = action ? action : RestartWindows;
}

// Waits for the answer. A restart that fails is not reported, and the program simply goes on.
void AskToRestart(const std::string& text)
{
    if (g_restartQuestion(GetOwnerWindow(), UTF8StringToWide(text), FormatLocalizedWide("{Win32_RestartRequired}")))
        g_restartAction();
}

bool RestartWindows()
{
    // Windows NT and its successors let a process restart the system only with the shutdown
    // privilege enabled in its token; the older line has no such privileges.
    if (IsWindowsNT()) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
            return false;
        TOKEN_PRIVILEGES privileges = {};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid);
        // AdjustTokenPrivileges can report success without having granted the privilege; only the
        // last error tells. It is cleared first and read before CloseHandle, which could change
        // it.
        SetLastError(0);
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        const DWORD error = GetLastError();
        CloseHandle(token);
        if (error != 0)
            return false;
    }
    // True means that the restart has begun, not that it is complete; without a force flag, other
    // programs can still hold it up.
    return ExitWindowsEx(EWX_REBOOT, 0) != FALSE;
}

// Has to run before this process creates its own main window, which the search could otherwise
// find. The result is true whenever an installer was found, even if no window of it could be
// raised.
bool ActivateRunningInstaller()
{
    HWND found = FindWindowW(GetMainWindowClassName().c_str(), nullptr);
    if (!found)
        return false;
    ActivationSearch search{GetWindowProcessId(found), false};
    EnumWindows(BringProcessWindowToFront, reinterpret_cast<LPARAM>(&search));
    return true;
}

// The text is formatted first and converted as a whole, so string arguments are passed as UTF-8
// char pointers, not wide ones.
std::wstring FormatLocalizedWide(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatLocalizedV(format, arguments);
    va_end(arguments);
    return UTF8StringToWide(text);
}

InstallResult ShowDirectXSetup(uint32_t version, uint32_t revision, const std::string& versionName,
                               bool* restartNeeded)
{
    InstallResult result;
    InstallDirectXIfNeeded(&result, GetProgramInstance(), GetOwnerWindow(), version, revision, versionName.c_str(),
                           restartNeeded);
    return result;
}

// Takes no owner window, unlike the folder dialog. The answer comes through the continuation, not
// as a return value.
void ShowEulaDialog(const std::string& pagePath, const std::string& title, const std::string& agreeText,
                    const std::string& disagreeText, void (*continuation)(int), bool mustScroll)
{
    EulaDialog::Show(GetProgramInstance(), pagePath.c_str(), title.c_str(), agreeText.c_str(), disagreeText.c_str(),
                     continuation, mustScroll);
}

// The pointers passed on are good only while the caller's strings exist; the chosen folder arrives
// through the continuation.
void ShowFolderDialog(const std::string& defaultFolder, const std::string& productName,
                      const std::string& appendName, uint64_t requiredBytes, bool mayCreateDesktopShortcut,
                      bool mustExist, void (*continuation)(const char*))
{
    FolderChooser::Show(GetProgramInstance(), GetOwnerWindow(), defaultFolder.c_str(), productName.c_str(),
                        appendName.c_str(), requiredBytes, mayCreateDesktopShortcut, mustExist, continuation);
}

std::string GetDefaultInstallFolder()
{
    // The symbol's presence decides, not the text it expands to.
    if (InstallerProductData.HasSymbol("Win32_BaseInstallLocation"))
        return InstallerProductData.Substitute("{Win32_BaseInstallLocation}");
    return GetProgramFilesFolder();
}

InstallResult RegisterUninstallEntry(const std::string& product, const std::string& iconPath,
                                     const std::string& uninstaller)
{
    if (WriteUninstallRegistryEntry(product, iconPath, uninstaller))
        return InstallResult();
    // A missing uninstall entry is reported as a warning that names the product, not as an error.
    return InstallResult::MakeWarning(
        FormatLocalized("{Win32_CouldNotCreateAddRemoveProgramsEntry%s}", product.c_str()));
}

}  // namespace Vardmoor
