// Looks at a running installer from outside, as another program would. CLASS
// is the class of the installer's main window; its progress window is the
// top-level window of the same process with the bar, the status line and
// the button. Exit code 0 when the verb did what it says, else 1 with what
// it saw on the standard error stream.
//
//   foreground              prints the foreground window's title
//   forge CLASS             posts the main window a callback that was never
//                           registered and sends it a disc request through a
//                           pointer into nowhere; prints the answer
//   wait-event NAME MS      waits for the named event to be set, MS at most
//   set-event NAME          sets the named event, which must exist
//   button CLASS [STATE MS] prints the progress window's button: "enabled"
//                           or "disabled", then its text; with STATE
//                           (enabled or disabled), first waits for it, MS
//                           at most
//   click CLASS             BM_CLICK to the button, as its own click
//   command CLASS           the button's BN_CLICKED to the progress window,
//                           as a click on it arrives there, whatever the
//                           button's state
//   close CLASS main|progress
//                           sends WM_CLOSE to that window
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "InstallerStrings.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"

namespace {

using Vardmoor::GetWindowProcessId;

struct Search {
    std::wstring className;
    DWORD process;  // the main window's, once found
    HWND found;
};

// The first top-level window of the class in another process.
BOOL CALLBACK FindMainWindow(HWND window, LPARAM lParam)
{
    Search* search = reinterpret_cast<Search*>(lParam);
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    if (GetWindowProcessId(window) == GetCurrentProcessId() || search->className != name)
        return TRUE;
    search->found = window;
    return FALSE;
}

BOOL CALLBACK FindProgressWindow(HWND window, LPARAM lParam)
{
    Search* search = reinterpret_cast<Search*>(lParam);
    if (GetWindowProcessId(window) != search->process || !GetDlgItem(window, IDC_PROGRESS_BAR) ||
        !GetDlgItem(window, IDC_STATUS_TEXT) || !GetDlgItem(window, IDC_FIRST_BUTTON))
        return TRUE;
    search->found = window;
    return FALSE;
}

HWND MainWindowOf(const char* className)
{
    Search search{Vardmoor::UTF8StringToWide(className), 0, nullptr};
    EnumWindows(FindMainWindow, reinterpret_cast<LPARAM>(&search));
    if (!search.found)
        std::fprintf(stderr, "no installer window of class \"%s\"\n", className);
    return search.found;
}

HWND ProgressWindowOf(const char* className)
{
    HWND main = MainWindowOf(className);
    if (!main)
        return nullptr;
    Search search{L"", GetWindowProcessId(main), nullptr};
    EnumWindows(FindProgressWindow, reinterpret_cast<LPARAM>(&search));
    if (!search.found)
        std::fprintf(stderr, "the installer has no progress window\n");
    return search.found;
}

// Sent with a bound, so that a hung installer fails the verb.
bool Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, DWORD_PTR* answer)
{
    if (SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 5000, answer))
        return true;
    std::fprintf(stderr, "no answer to message 0x%x (%lu)\n", message, GetLastError());
    return false;
}

int Forge(const char* className)
{
    HWND window = MainWindowOf(className);
    if (!window)
        return 1;
    PostMessageW(window, Vardmoor::WM_APP_UI_CALLBACK, 0x00001234, 0);
    PostMessageW(window, Vardmoor::WM_APP_UI_CALLBACK, reinterpret_cast<WPARAM>(window), 0);
    DWORD_PTR answer = 99;
    if (!Send(window, Vardmoor::WM_APP_DISC_REQUEST, 0, 0x00005678, &answer))
        return 1;
    std::printf("%lu\n", static_cast<unsigned long>(answer));
    return 0;
}

int WaitEvent(const char* name, DWORD bound)
{
    // Made here when the installer has not made it yet: both get one event.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Vardmoor::UTF8StringToWide(name).c_str());
    if (!event) {
        std::fprintf(stderr, "no event \"%s\" (%lu)\n", name, GetLastError());
        return 1;
    }
    const DWORD result = WaitForSingleObject(event, bound);
    CloseHandle(event);
    if (result == WAIT_OBJECT_0)
        return 0;
    std::fprintf(stderr, "\"%s\" was not set within %lu ms\n", name, static_cast<unsigned long>(bound));
    return 1;
}

int SetNamedEvent(const char* name)
{
    // Opened, never made: an event nobody waits on would vanish with this
    // process and release nothing.
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, Vardmoor::UTF8StringToWide(name).c_str());
    if (!event) {
        std::fprintf(stderr, "no event \"%s\" (%lu)\n", name, GetLastError());
        return 1;
    }
    const bool set = SetEvent(event);
    CloseHandle(event);
    return set ? 0 : 1;
}

int Button(const char* className, const char* state, DWORD bound)
{
    HWND window = ProgressWindowOf(className);
    if (!window)
        return 1;
    HWND button = GetDlgItem(window, IDC_FIRST_BUTTON);
    const DWORD start = GetTickCount();
    bool enabled = IsWindowEnabled(button);
    if (state) {
        const bool wanted = std::strcmp(state, "enabled") == 0;
        while (enabled != wanted && GetTickCount() - start < bound) {
            Sleep(20);
            enabled = IsWindowEnabled(button);
        }
    }
    wchar_t text[64] = {};
    GetWindowTextW(button, text, 64);
    std::printf("%s %ls\n", enabled ? "enabled" : "disabled", text);
    if (state && std::strcmp(state, enabled ? "enabled" : "disabled") != 0) {
        std::fprintf(stderr, "the button was not %s within %lu ms\n", state, static_cast<unsigned long>(bound));
        return 1;
    }
    return 0;
}

int Click(const char* className, bool asCommand)
{
    HWND window = ProgressWindowOf(className);
    if (!window)
        return 1;
    HWND button = GetDlgItem(window, IDC_FIRST_BUTTON);
    DWORD_PTR answer = 0;
    if (asCommand)
        return Send(window, WM_COMMAND, MAKEWPARAM(IDC_FIRST_BUTTON, BN_CLICKED), reinterpret_cast<LPARAM>(button),
                    &answer)
                   ? 0
                   : 1;
    return Send(button, BM_CLICK, 0, 0, &answer) ? 0 : 1;
}

int Close(const char* className, const char* which)
{
    const bool main = std::strcmp(which, "main") == 0;
    if (!main && std::strcmp(which, "progress") != 0)
        return 2;
    HWND window = main ? MainWindowOf(className) : ProgressWindowOf(className);
    DWORD_PTR answer = 0;
    return window && Send(window, WM_CLOSE, 0, 0, &answer) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "foreground" && argc == 2) {
        wchar_t title[256] = {};
        HWND window = GetForegroundWindow();
        if (!window)
            return 1;
        GetWindowTextW(window, title, 256);
        std::printf("%ls\n", title);
        return 0;
    }
    if (verb == "forge" && argc == 3)
        return Forge(argv[2]);
    if (verb == "wait-event" && argc == 4)
        return WaitEvent(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (verb == "set-event" && argc == 3)
        return SetNamedEvent(argv[2]);
    if (verb == "button" && argc == 3)
        return Button(argv[2], nullptr, 0);
    if (verb == "button" && argc == 5 && (std::strcmp(argv[3], "enabled") == 0 || std::strcmp(argv[3], "disabled") == 0))
        return Button(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
    if ((verb == "click" || verb == "command") && argc == 3)
        return Click(argv[2], verb == "command");
    if (verb == "close" && argc == 4)
        return Close(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: vardmoor-window-probe foreground | forge CLASS | wait-event NAME MS | set-event NAME |\n"
                 "       button CLASS [enabled|disabled MS] | click CLASS | command CLASS |\n"
                 "       close CLASS main|progress\n");
    return 2;
}
