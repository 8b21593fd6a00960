// The hidden main window of the user-interface thread and what hangs on it:
// the message loop with its modeless dialogs, the single-instance search, the
// tray balloon, the restart prompt, the start of the worker thread, and the
// owner rule of the dialogs that the install runs. The window is never shown:
// other threads, the tray icon and a second instance reach the
// user-interface thread through it.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "InstallResult.h"

namespace Vardmoor {

// Window messages of the main window. Unrelated to the launcher link's
// message ids, which share the numbers.
constexpr UINT WM_APP_DISC_REQUEST = WM_APP + 1;  // lParam: a registered DiscRequest (sent)
constexpr UINT WM_APP_UI_CALLBACK = WM_APP + 3;   // wParam: a registered UICallback; 1 when it ran
constexpr UINT WM_APP_TRAY_NOTIFY = WM_APP + 4;   // the tray icon's notifications

struct MainWindow {
    WNDCLASSEXW windowClass;
    HWND window = nullptr;
    std::wstring caption;
    std::wstring className;
    int width = 0;
    int height = 0;
};
// Built at static initialisation with the class's fixed fields.
extern MainWindow g_mainWindow;

struct InstallerIcons {
    HICON largeIcon;
    HICON smallIcon;
};
// Icon 0 of the bootstrap executable, else the system application icon;
// loaded once, on first use.
const InstallerIcons& GetInstallerIcons();

// The program's instance, for its dialogs and resources.
void SetProgramInstance(HINSTANCE instance);
HINSTANCE GetProgramInstance();

bool CreateMainWindow();
HWND GetMainWindowHandle();
// "(Vardmoor Entertainment) {ProductName} Installer" through the product table.
std::wstring GetMainWindowClassName();
LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Until the quit message. Each message goes first to the modeless dialogs,
// in the order they were added.
void RunMessageLoop();
// One message of the loop, for callers that pump messages themselves.
void DispatchLoopMessage(MSG& message);
void AddModelessDialog(HWND dialog);
void RemoveModelessDialog(HWND dialog);

// Any thread.
void PostCloseMainWindow();
// Any thread: the progress window's show-or-hide toggle, posted to the
// user-interface thread, which acts on the window it has then (if any).
void ToggleProgressWindow();
// An unnamed core-library thread that nothing waits for; false when it could
// not be created.
bool StartWorkerThread(uint32_t (*entry)(void* argument), void* argument);
// The process owning the window; 0 when the handle is not a window.
DWORD GetWindowProcessId(HWND window);

// The owner of the install's dialogs: the progress window while it exists,
// else the main window.
HWND GetOwnerWindow();

void ShowTrayBalloon(const std::string& title, const std::string& text);
void RemoveTrayIcon();
// Asks whether to restart Windows now; restarts on yes.
void AskToRestart(const std::string& text);
bool RestartWindows();
// Brings the visible window of an installer already running to the front;
// false when none runs.
bool ActivateRunningInstaller();

// The question and the restart behind AskToRestart, replaceable by tests
// (a restart under Wine ends every program of the prefix). Null restores
// the real one.
using RestartQuestion = bool (*)(HWND owner, const std::wstring& text, const std::wstring& caption);
using RestartAction = bool (*)();
void SetRestartQuestion(RestartQuestion question);
void SetRestartAction(RestartAction action);

// FormatLocalized, in UTF-16.
std::wstring FormatLocalizedWide(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// The dialogs of the install, each run with the owner rule's window where it
// takes one.
InstallResult ShowDirectXSetup(uint32_t version, uint32_t revision, const std::string& versionName,
                               bool* restartNeeded);
void ShowEulaDialog(const std::string& pagePath, const std::string& title, const std::string& agreeText,
                    const std::string& disagreeText, void (*continuation)(int result), bool mustScroll);
void ShowFolderDialog(const std::string& defaultFolder, const std::string& productName,
                      const std::string& appendName, uint64_t requiredBytes, bool mayCreateDesktopShortcut,
                      bool mustExist, void (*continuation)(const char* folder));
// The product's "{Win32_BaseInstallLocation}", else the Program Files folder.
std::string GetDefaultInstallFolder();
// WriteUninstallRegistryEntry as a result: SUCCESS, or WARNING
// "{Win32_CouldNotCreateAddRemoveProgramsEntry%s}" with the product.
InstallResult RegisterUninstallEntry(const std::string& product, const std::string& iconPath,
                                     const std::string& uninstaller);

}  // namespace Vardmoor
