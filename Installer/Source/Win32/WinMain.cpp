// The program's entry: common controls, Rich Edit and COM, then the
// installer's start-up, the hidden main window, the install when its
// destination is known, the message loop, and the shutdown in every case;
// the exit code tells how it went.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <cstdio>

#include "App/InstallerEngine.h"
#include "App/Startup.h"
#include "App/SupportFiles.h"
#include "System/Thread/Thread.h"
#include "Win32/MainWindow.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    using namespace Vardmoor;
    // Standard output to a terminal or a null device is unbuffered by
    // default, and each write costs milliseconds under Wine: a script full
    // of missing symbols would spend seconds on their lines.
    static char output[1 << 16];
    std::setvbuf(stdout, output, _IOFBF, sizeof output);
    InitCommonControls();
    // Kept loaded: every message-list dialog needs its window class.
    LoadLibraryW(L"RichEd20.dll");
    const HRESULT com = CoInitialize(nullptr);
    SetProgramInstance(instance);
    // 0: the run completed (or nothing was asked of it, or another
    // installer took over); 1: it did not; 2: start-up failed; 3: the user
    // cancelled it.
    int exitCode = ExitCode::startUpFailed;
    if (!StartUpInstaller()) {
        exitCode = GetStartUpExitCode();
    } else if (CreateMainWindow()) {
        bool run = !GetPresetDestination().empty();
        if (run)
            InstallerEngine::Start(GetCommandLineOption("conditions"));
        RunMessageLoop();
        exitCode = run ? InstallerEngine::GetExitCode() : ExitCode::completed;
    }
    ShutDownInstaller();
    std::fflush(stdout);
    if (SUCCEEDED(com))
        CoUninitialize();
    // The system's threads (COM's, the shell's) may still be starting.
    Thread::WaitForStartingThreads(5000);
    return exitCode;
}
