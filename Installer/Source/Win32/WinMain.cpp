// The program's entry: common controls, Rich Edit and COM, then the
// installer's start-up, the hidden main window, the install when its
// destination is known, the message loop, and the shutdown in every case.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "App/InstallerEngine.h"
#include "App/Startup.h"
#include "App/SupportFiles.h"
#include "Win32/MainWindow.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    using namespace Vardmoor;
    InitCommonControls();
    // Kept loaded: every message-list dialog needs its window class.
    LoadLibraryW(L"RichEd20.dll");
    const HRESULT com = CoInitialize(nullptr);
    SetProgramInstance(instance);
    if (StartUpInstaller() && CreateMainWindow()) {
        if (!GetPresetDestination().empty())
            InstallerEngine::Start(GetCommandLineOption("conditions"));
        RunMessageLoop();
    }
    ShutDownInstaller();
    if (SUCCEEDED(com))
        CoUninitialize();
    return 0;
}
