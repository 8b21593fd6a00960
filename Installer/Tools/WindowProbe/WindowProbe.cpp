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
//   visible CLASS [STATE MS] prints whether the progress window is "visible"
//                           or "hidden"; with STATE, first waits for it, MS
//                           at most
//   settle CLASS STATE MS   ends the button's delay after an activation as
//                           its timer does, through the window's queue: the
//                           button is set the other way first, so that its
//                           change shows the timer handled; then waits for
//                           STATE (enabled or disabled, what the run left
//                           it), MS at most, and prints the button as
//                           "button" does. Once it reads STATE, every
//                           message posted to the installer before has been
//                           handled too
//   click CLASS             BM_CLICK to the button, as its own click
//   command CLASS           the button's BN_CLICKED to the progress window,
//                           as a click on it arrives there, whatever the
//                           button's state
//   close CLASS main|progress
//                           sends WM_CLOSE to that window
//   dialog CLASS ID [MS]    the installer's window holding every control of
//                           dialog resource ID (first waiting for it, MS at
//                           most): "window X Y W H" (screen), then a line a
//                           control: "ID CLASS visible|hidden
//                           enabled|disabled checked|- X Y W H TEXT", its
//                           rectangle from the window's top left corner
//   press CLASS ID CONTROL  BM_CLICK to that control of dialog ID's window,
//                           which must be enabled
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "InstallerStrings.h"
#include "Win32/MainWindow.h"
#include "Win32/ProgressWindow.h"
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

int Settle(const char* className, const char* state, DWORD bound)
{
    HWND window = ProgressWindowOf(className);
    if (!window)
        return 1;
    // The installer's own thread changes its button: another process's
    // EnableWindow is sent there.
    EnableWindow(GetDlgItem(window, IDC_FIRST_BUTTON), std::strcmp(state, "enabled") != 0);
    if (!PostMessageW(window, WM_TIMER, Vardmoor::CancelTimerId, 0)) {
        std::fprintf(stderr, "the timer message was not posted (%lu)\n", GetLastError());
        return 1;
    }
    return Button(className, state, bound);
}

int Visible(const char* className, const char* state, DWORD bound)
{
    HWND window = ProgressWindowOf(className);
    if (!window)
        return 1;
    const DWORD start = GetTickCount();
    auto seen = [&] { return IsWindowVisible(window) ? "visible" : "hidden"; };
    while (state && std::strcmp(seen(), state) != 0 && GetTickCount() - start < bound)
        Sleep(20);
    std::printf("%s\n", seen());
    if (state && std::strcmp(seen(), state) != 0) {
        std::fprintf(stderr, "the progress window was not %s within %lu ms\n", state, static_cast<unsigned long>(bound));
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

// The control ids of a dialog template (DLGTEMPLATEEX) of this program's
// resources, which are the installer's: empty when there is no such dialog.
std::vector<int> TemplateControls(int dialog)
{
    std::vector<int> ids;
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(dialog), reinterpret_cast<LPCWSTR>(RT_DIALOG));
    const uint8_t* data = found ? static_cast<const uint8_t*>(LockResource(LoadResource(nullptr, found))) : nullptr;
    if (!data)
        return ids;
    const uint8_t* end = data + SizeofResource(nullptr, found);
    auto word = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); };
    // A name or ordinal field: 0, 0xFFFF and an ordinal, or a string.
    auto skipField = [&](const uint8_t* p) {
        if (p + 2 > end)
            return end;
        if (word(p) == 0xFFFF)
            return p + 4;
        while (p + 2 <= end && word(p) != 0)
            p += 2;
        return p + 2;
    };
    if (end - data < 26 || word(data) != 1 || word(data + 2) != 0xFFFF)
        return ids;
    const uint32_t style = data[12] | (data[13] << 8) | (data[14] << 16) | (uint32_t(data[15]) << 24);
    const int count = word(data + 16);
    const uint8_t* p = skipField(skipField(skipField(data + 26)));  // menu, class, title
    if (style & (DS_SETFONT | DS_SHELLFONT))
        p = skipField(p + 6);  // point size, weight, italic, character set, face
    for (int i = 0; i < count; ++i) {
        p = data + ((p - data + 3) & ~3);
        if (end - p < 24)
            break;
        const int id = static_cast<int>(p[20] | (p[21] << 8) | (p[22] << 16) | (uint32_t(p[23]) << 24));
        p = skipField(skipField(p + 24));  // class, text
        if (p + 2 > end)
            break;
        p += 2 + word(p);  // creation data
        if (id != -1 && id != 0xFFFF)
            ids.push_back(id);
    }
    return ids;
}

struct DialogSearch {
    DWORD process;
    const std::vector<int>* ids;
    HWND found;
};

BOOL CALLBACK FindDialogWindow(HWND window, LPARAM lParam)
{
    DialogSearch* search = reinterpret_cast<DialogSearch*>(lParam);
    if (GetWindowProcessId(window) != search->process || !IsWindowVisible(window))
        return TRUE;
    for (int id : *search->ids) {
        if (!GetDlgItem(window, id))
            return TRUE;
    }
    search->found = window;
    return FALSE;
}

HWND DialogOf(const char* className, int dialog, DWORD bound)
{
    const std::vector<int> ids = TemplateControls(dialog);
    if (ids.empty()) {
        std::fprintf(stderr, "no dialog resource %d\n", dialog);
        return nullptr;
    }
    const DWORD start = GetTickCount();
    for (;;) {
        Search main{Vardmoor::UTF8StringToWide(className), 0, nullptr};
        EnumWindows(FindMainWindow, reinterpret_cast<LPARAM>(&main));
        if (main.found) {
            DialogSearch search{GetWindowProcessId(main.found), &ids, nullptr};
            EnumWindows(FindDialogWindow, reinterpret_cast<LPARAM>(&search));
            if (search.found)
                return search.found;
        }
        if (GetTickCount() - start >= bound) {
            if (!main.found)
                std::fprintf(stderr, "no installer window of class \"%s\"\n", className);
            else
                std::fprintf(stderr, "the installer shows no dialog %d\n", dialog);
            return nullptr;
        }
        Sleep(50);
    }
}

int Dialog(const char* className, int dialog, DWORD bound)
{
    HWND window = DialogOf(className, dialog, bound);
    if (!window)
        return 1;
    RECT frame = {};
    GetWindowRect(window, &frame);
    std::printf("window %ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        // Asked of the control itself: an edit field's text is not its
        // window caption, which is all that another process reads without
        // a message.
        wchar_t text[1024] = {};
        DWORD_PTR copied = 0;
        if (!SendMessageTimeoutW(child, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                                 &copied))
            text[0] = L'\0';
        text[1023] = L'\0';
        for (wchar_t* c = text; *c; ++c) {
            if (*c == L'\r' || *c == L'\n')
                *c = L' ';
        }
        const bool checked = lstrcmpiW(name, L"Button") == 0 && SendMessageW(child, BM_GETCHECK, 0, 0) == BST_CHECKED;
        RECT rect = {};
        GetWindowRect(child, &rect);
        std::printf("%d %ls %s %s %s %ld %ld %ld %ld %s\n", GetDlgCtrlID(child), name,
                    IsWindowVisible(child) ? "visible" : "hidden", IsWindowEnabled(child) ? "enabled" : "disabled",
                    checked ? "checked" : "-", rect.left - frame.left, rect.top - frame.top, rect.right - rect.left,
                    rect.bottom - rect.top, Vardmoor::WideCStringToUTF8(text).c_str());
    }
    return 0;
}

int Press(const char* className, int dialog, int control)
{
    HWND window = DialogOf(className, dialog, 0);
    if (!window)
        return 1;
    HWND button = GetDlgItem(window, control);
    if (!button || !IsWindowEnabled(button)) {
        std::fprintf(stderr, "control %d of dialog %d is %s\n", control, dialog, button ? "disabled" : "missing");
        return 1;
    }
    DWORD_PTR answer = 0;
    return Send(button, BM_CLICK, 0, 0, &answer) ? 0 : 1;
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
    if (verb == "settle" && argc == 5 && (std::strcmp(argv[3], "enabled") == 0 || std::strcmp(argv[3], "disabled") == 0))
        return Settle(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
    if (verb == "visible" && argc == 3)
        return Visible(argv[2], nullptr, 0);
    if (verb == "visible" && argc == 5 && (std::strcmp(argv[3], "visible") == 0 || std::strcmp(argv[3], "hidden") == 0))
        return Visible(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
    if ((verb == "click" || verb == "command") && argc == 3)
        return Click(argv[2], verb == "command");
    if (verb == "close" && argc == 4)
        return Close(argv[2], argv[3]);
    if (verb == "dialog" && (argc == 4 || argc == 5))
        return Dialog(argv[2], std::atoi(argv[3]), argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 0);
    if (verb == "press" && argc == 5)
        return Press(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: vardmoor-window-probe foreground | forge CLASS | wait-event NAME MS | set-event NAME |\n"
                 "       button CLASS [enabled|disabled MS] | settle CLASS enabled|disabled MS |\n"
                 "       visible CLASS [visible|hidden MS] |\n"
                 "       click CLASS | command CLASS |\n"
                 "       close CLASS main|progress | dialog CLASS ID [MS] | press CLASS ID CONTROL\n");
    return 2;
}
