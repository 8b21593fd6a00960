// Looks at a running installer from outside, as another program would.
//
//   vardmoor-window-probe foreground  prints the foreground window's title
//   vardmoor-window-probe forge CLASS posts the installer's main window (of
//                                     that class) a callback that was never
//                                     registered and sends it a disc request
//                                     through a pointer into nowhere; prints
//                                     the answer
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "InstallerStrings.h"
#include "Win32/MainWindow.h"

namespace {

struct Search {
    std::wstring className;
    HWND found;
};

// The first top-level window of the class in another process.
BOOL CALLBACK FindMainWindow(HWND window, LPARAM lParam)
{
    Search* search = reinterpret_cast<Search*>(lParam);
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    if (Vardmoor::GetWindowProcessId(window) == GetCurrentProcessId() || search->className != name)
        return TRUE;
    search->found = window;
    return FALSE;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace Vardmoor;
    if (argc == 2 && std::strcmp(argv[1], "foreground") == 0) {
        wchar_t title[256] = {};
        HWND window = GetForegroundWindow();
        if (!window)
            return 1;
        GetWindowTextW(window, title, 256);
        std::printf("%ls\n", title);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "forge") == 0) {
        Search search{UTF8StringToWide(argv[2]), nullptr};
        EnumWindows(FindMainWindow, reinterpret_cast<LPARAM>(&search));
        HWND window = search.found;
        if (!window) {
            std::fprintf(stderr, "no installer window\n");
            return 1;
        }
        PostMessageW(window, WM_APP_UI_CALLBACK, 0x00001234, 0);
        PostMessageW(window, WM_APP_UI_CALLBACK, reinterpret_cast<WPARAM>(window), 0);
        DWORD_PTR answer = 99;
        if (!SendMessageTimeoutW(window, WM_APP_DISC_REQUEST, 0, 0x00005678, SMTO_ABORTIFHUNG, 5000, &answer)) {
            std::fprintf(stderr, "no answer (%lu)\n", GetLastError());
            return 1;
        }
        std::printf("%lu\n", static_cast<unsigned long>(answer));
        return 0;
    }
    std::fprintf(stderr, "usage: vardmoor-window-probe foreground | forge CLASS\n");
    return 2;
}
