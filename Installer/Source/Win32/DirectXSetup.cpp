// The DirectX check and setup through DirectX's own setup library,
// "dsetup.dll" in a "DirectX" folder beside the starting program or on a
// CD-ROM: the installed version against the required one, then dialog 102
// (install, go on without, cancel), DirectX's licence and its setup.
#include <windows.h>

#include <string>

#include "App/InstallerUtilities.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "Win32/DialogHelpers.h"
#include "Win32/Dialogs.h"
#include "Win32/DiscSearch.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

namespace {

// The texts of dialog 102, set before each showing.
struct DirectXPrompt {
    std::wstring installText;
    std::wstring continueText;
    std::wstring cancelText;
    std::wstring prompt;
};
DirectXPrompt g_directXPrompt;

constexpr DWORD SetupFlags = 0x10018;      // core runtime, DirectDraw and DirectSound drivers
constexpr uint64_t SetupSpace = 0x4B00000;  // 75 MiB on the Windows folder's disk
constexpr DWORD NoVersion = 0x7FFFFFFF;     // what a setup library that cannot tell counts as
constexpr int LicenceAccepted = 6;          // the user's yes
constexpr int MissingSetup = -9;

enum DirectXChoice { InstallDirectXNow = 0, ContinueWithout = 1, CancelInstall = 2 };

using GetVersionCall = int(WINAPI*)(DWORD* version, DWORD* revision);
using ShowEULACall = int(WINAPI*)(HWND owner);
using SetupCall = int(WINAPI*)(HWND owner, LPWSTR root, DWORD flags);

// The setup library, loaded by its full path for one call: what it loads in
// turn comes from its own folder, never from the working folder.
class SetupLibrary {
public:
    explicit SetupLibrary(const std::string& folder)
        : module_(LoadLibraryExW(UTF8StringToWide(folder + "dsetup.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH))
    {
    }
    ~SetupLibrary()
    {
        if (module_)
            FreeLibrary(module_);
    }
    SetupLibrary(const SetupLibrary&) = delete;
    SetupLibrary& operator=(const SetupLibrary&) = delete;
    template <typename Call>
    Call Find(const char* name) const
    {
        return module_ ? reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module_, name))) : nullptr;
    }

private:
    HMODULE module_;
};

// A library that cannot tell, or whose call fails, reports the highest
// version, so that nothing is installed over what Windows may already have.
int CallDirectXSetupGetVersion(const std::string& folder, DWORD* version, DWORD* revision)
{
    SetupLibrary library(folder);
    GetVersionCall call = library.Find<GetVersionCall>("DirectXSetupGetVersion");
    *version = 0;
    *revision = 0;
    const int result = call ? call(version, revision) : 0;
    if (result == 0) {
        *version = NoVersion;
        *revision = NoVersion;
        return 1;
    }
    return result;
}

int CallDirectXSetupShowEULA(const std::string& folder, HWND owner)
{
    SetupLibrary library(folder);
    ShowEULACall call = library.Find<ShowEULACall>("DirectXSetupShowEULA");
    return call ? call(owner) : 0;
}

int CallDirectXSetup(const std::string& folder, HWND owner, DWORD flags)
{
    SetupLibrary library(folder);
    SetupCall call = library.Find<SetupCall>("DirectXSetupW");
    if (!call)
        return MissingSetup;
    std::wstring root = UTF8StringToWide(folder);
    return call(owner, root.data(), flags);
}

InstallResult SetupFailed()
{
    return InstallResult::MakeError(FormatLocalized("{ErrorInstallingDirectX}"));
}

bool IsInstalledAtLeast(DWORD version, DWORD revision, uint32_t requiredVersion, uint32_t requiredRevision)
{
    if (version != requiredVersion)
        return version > requiredVersion;
    return revision >= requiredRevision;
}

}  // namespace

INT_PTR CALLBACK DirectXDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    ApplyDialogDefaults(dialog, message, wParam, lParam);
    switch (message) {
    case WM_INITDIALOG: {
        CenterWindow(dialog, GetParent(dialog));
        const DirectXPrompt& prompt = g_directXPrompt;
        SetWindowTextW(dialog, UTF8StringToWide(InstallerProductData.Substitute("{ProductName}")).c_str());
        SetDlgItemTextW(dialog, IDC_FIRST_BUTTON, prompt.installText.c_str());
        SetDlgItemTextW(dialog, IDC_SECOND_BUTTON, prompt.continueText.c_str());
        SetDlgItemTextW(dialog, IDC_THIRD_BUTTON, prompt.cancelText.c_str());
        SetDlgItemTextW(dialog, IDC_DIRECTX_TEXT, prompt.prompt.c_str());
        return TRUE;
    }
    case WM_COMMAND:
        if (HIWORD(wParam) != 0)
            return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_FIRST_BUTTON: EndDialog(dialog, InstallDirectXNow); return TRUE;
        case IDC_SECOND_BUTTON: EndDialog(dialog, ContinueWithout); return TRUE;
        case IDC_THIRD_BUTTON: EndDialog(dialog, CancelInstall); return TRUE;
        default: return FALSE;  // Escape among them: the choice must be made
        }
    case WM_CLOSE:
        // Closing the question is no request to install.
        EndDialog(dialog, ContinueWithout);
        return TRUE;
    default:
        return FALSE;
    }
}

void InstallDirectXIfNeeded(InstallResult* result, HINSTANCE instance, HWND owner, uint32_t version,
                            uint32_t revision, const char* versionName, bool* restartNeeded)
{
    const std::string folder = GetDirectXFolder();
    if (folder.empty()) {
        *result = SetupFailed();
        return;
    }
    DWORD installedVersion = 0, installedRevision = 0;
    CallDirectXSetupGetVersion(folder, &installedVersion, &installedRevision);
    if (IsInstalledAtLeast(installedVersion, installedRevision, version, revision)) {
        *result = InstallResult();
        return;
    }
    DirectXPrompt& prompt = g_directXPrompt;
    const std::string product = InstallerProductData.Substitute("{ProductName}");
    prompt.prompt = FormatLocalizedWide("{Win32_DirectX%sRequiredFor%s}", versionName ? versionName : "",
                                        product.c_str());
    prompt.installText = FormatLocalizedWide("{Win32_YesInstallDirectX}");
    prompt.continueText = FormatLocalizedWide("{Win32_NoButContinueInstall}");
    prompt.cancelText = FormatLocalizedWide("{Win32_CancelInstall}");
    const INT_PTR choice = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_DIRECTX), nullptr, DirectXDialogProc, 0);
    if (choice == ContinueWithout) {
        *result = InstallResult();
        return;
    }
    if (choice == CancelInstall) {
        *result = InstallResult::MakeCancel(FormatLocalized("{InstallCanceled}"));
        return;
    }
    // A question that could not be asked installs nothing.
    if (choice != InstallDirectXNow) {
        *result = SetupFailed();
        return;
    }
    InstallResult space =
        CheckDiskSpace(GetWindowsFolder(), "DirectX", "{CertainDiskHas%sButNeeds%sToInstall%s}", SetupSpace);
    if (space.severity >= InstallResult::WARNING) {
        *result = space;
        return;
    }
    if (CallDirectXSetupShowEULA(folder, owner) != LicenceAccepted) {
        *result = InstallResult::MakeCancel(FormatLocalized("{InstallCanceled}"));
        return;
    }
    const int setup = CallDirectXSetup(folder, owner, SetupFlags);
    if (setup == 1)
        *restartNeeded = true;
    *result = setup == 0 || setup == 1 ? InstallResult() : SetupFailed();
}

}  // namespace Vardmoor
