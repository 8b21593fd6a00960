// The agreement page and the installation-folder chooser as the install
// engine shows them, for the main command: the program itself reaches
// neither, since it installs only into a preset destination. The tables
// come from a folder; the hidden main window is made as the program makes
// it, so that vardmoor-window-probe finds the dialogs by its class.
//
//   vardmoor-dialog-demo TABLES eula PAGE must-scroll|plain
//   vardmoor-dialog-demo TABLES folder REQUIRED-BYTES
//
// TABLES holds "Localization.xml" and "ProductData.xml". Prints
// "agreement: RESULT", or "folder: FOLDER" ("folder: none" when cancelled)
// and "desktop shortcut: on|off". Exit code 0, or 2 for a command line or
// tables it cannot use. With must-scroll it first prints "delay: passed"
// once the agreement has handled the timer that ends its first second.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "App/InstallerState.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "SymbolTableParser.h"
#include "System/Thread/Thread.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"

namespace {

using namespace Vardmoor;

void Print(const std::string& line)
{
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void PrintAgreement(int result)
{
    Print("agreement: " + std::to_string(result));
}

void PrintFolder(const char* folder)
{
    Print(std::string("folder: ") + (folder ? folder : "none"));
    Print(std::string("desktop shortcut: ") +
          ((g_installerState.optionBits & InstallerState::DesktopShortcuts) ? "on" : "off"));
}

// The agreement's delay, seen from outside: a message posted when its timer's
// message is taken from the queue is taken only once that one is handled.
HHOOK g_delayHook = nullptr;
constexpr WPARAM DelayMark = 0x44454C59;

LRESULT CALLBACK WatchDelay(int code, WPARAM removal, LPARAM lParam)
{
    const MSG* message = reinterpret_cast<const MSG*>(lParam);
    if (code == HC_ACTION && removal == PM_REMOVE && message->hwnd && GetDlgItem(message->hwnd, IDC_EULA_HINT)) {
        if (message->message == WM_TIMER)
            PostMessageW(message->hwnd, WM_NULL, DelayMark, 0);
        else if (message->message == WM_NULL && message->wParam == DelayMark)
            Print("delay: passed");
    }
    return CallNextHookEx(g_delayHook, code, removal, lParam);
}

bool LoadTables(const std::string& folder)
{
    SymbolTableParser localization(InstallerLocalization, "localization", true);
    SymbolTableParser product(InstallerProductData, "product_data", true);
    return !localization.LoadFromFile(folder + "Localization.xml").IsFailure() &&
           !product.LoadFromFile(folder + "ProductData.xml").IsFailure();
}

bool IsOn(const char* name)
{
    return InstallerProductData.HasSymbol(name) &&
           std::atoi(InstallerProductData.Substitute(std::string("{") + name + "}").c_str()) != 0;
}

int Run(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 3 || !LoadTables(EnsureTrailingChar(arguments[1], '\\'))) {
        Print("usage: vardmoor-dialog-demo TABLES eula PAGE must-scroll|plain | TABLES folder REQUIRED-BYTES");
        return 2;
    }
    if (!CreateMainWindow())
        return 2;
    const std::string& verb = arguments[2];
    if (verb == "eula" && arguments.size() == 5) {
        if (arguments[4] == "must-scroll")
            g_delayHook = SetWindowsHookExW(WH_GETMESSAGE, WatchDelay, nullptr, GetCurrentThreadId());
        ShowEulaDialog(arguments[3], FormatLocalized("{EndUserLicenseAgreement}"), FormatLocalized("{Agree}"),
                       FormatLocalized("{Disagree}"), PrintAgreement, arguments[4] == "must-scroll");
        if (g_delayHook)
            UnhookWindowsHookEx(g_delayHook);
        return 0;
    }
    if (verb == "folder" && arguments.size() == 4) {
        const std::string append = InstallerProductData.HasSymbol("AppendToInstallLocation")
                                       ? InstallerProductData.Substitute("{AppendToInstallLocation}")
                                       : std::string();
        ShowFolderDialog(GetDefaultInstallFolder(), InstallerProductData.Substitute("{ProductName}"), append,
                         std::strtoull(arguments[3].c_str(), nullptr, 10), IsOn("CanCreateDesktopShortcut"),
                         IsOn("MustInstallInExistingFolder"), PrintFolder);
        return 0;
    }
    Print("usage: vardmoor-dialog-demo TABLES eula PAGE must-scroll|plain | TABLES folder REQUIRED-BYTES");
    return 2;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    InitCommonControls();
    const HRESULT com = CoInitialize(nullptr);
    SetProgramInstance(instance);
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; wide && i < count; ++i)
        arguments.push_back(WideCStringToUTF8(wide[i]));
    LocalFree(wide);
    const int code = Run(arguments);
    if (HWND main = GetMainWindowHandle())
        DestroyWindow(main);
    if (SUCCEEDED(com))
        CoUninitialize();
    Thread::WaitForStartingThreads(5000);
    return code;
}
