// The insert-disc prompt: the drives are searched first; only a disc that is
// absent opens dialog 104, which searches again at OK and whenever Windows
// reports new media on a volume.
#include <windows.h>
#include <dbt.h>
#include <shellapi.h>

#include <string>

#include "InstallerStrings.h"
#include "System/String/String.h"
#include "Win32/DialogHelpers.h"
#include "Win32/Dialogs.h"
#include "Win32/DiscSearch.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"

namespace Vardmoor {

namespace {

constexpr size_t RootSize = 260;

// The last prompt's texts, kept until the next one.
struct DiscPromptRecord {
    std::string label;
    std::string checkFile;
    std::string foundRoot;
    std::wstring prompt;
    std::wstring okText;
    std::wstring cancelText;
    HICON icon = nullptr;  // extracted for this dialog, destroyed with it
};
DiscPromptRecord g_discPrompt;

// The disc is in a drive now: the dialog ends with 1.
bool FindAndEnd(HWND dialog)
{
    char root[RootSize] = "";
    if (!FindDiscOnDrives(g_discPrompt.label.c_str(), g_discPrompt.checkFile.c_str(), root))
        return false;
    g_discPrompt.foundRoot = root;
    EndDialog(dialog, 1);
    return true;
}

bool IsMediaArrival(WPARAM event, LPARAM lParam)
{
    const DEV_BROADCAST_HDR* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (event != DBT_DEVICEARRIVAL || !header || header->dbch_devicetype != DBT_DEVTYP_VOLUME)
        return false;
    return (reinterpret_cast<const DEV_BROADCAST_VOLUME*>(header)->dbcv_flags & DBTF_MEDIA) != 0;
}

void InitDialog(HWND dialog)
{
    DiscPromptRecord& record = g_discPrompt;
    CenterWindow(dialog, GetWindow(dialog, GW_OWNER));
    record.okText = FormatLocalizedWide("{OK}");
    record.cancelText = FormatLocalizedWide("{Cancel}");
    // 0: no icon there; 1: the file holds no icons.
    HICON icon = ExtractIconW(GetProgramInstance(), L"shell32.dll", 11);
    if (icon == nullptr || icon == reinterpret_cast<HICON>(1)) {
        icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    } else {
        record.icon = icon;
    }
    SendDlgItemMessageW(dialog, IDC_DISC_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    SetDlgItemTextW(dialog, IDC_FIRST_BUTTON, record.okText.c_str());
    SetDlgItemTextW(dialog, IDC_SECOND_BUTTON, record.cancelText.c_str());
    SetDlgItemTextW(dialog, IDC_DISC_TEXT, record.prompt.c_str());
}

}  // namespace

INT_PTR CALLBACK DiscDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    ApplyDialogDefaults(dialog, message, wParam, lParam);
    switch (message) {
    case WM_INITDIALOG:
        InitDialog(dialog);
        return TRUE;
    case WM_COMMAND:
        if (HIWORD(wParam) != 0)
            return FALSE;
        if (LOWORD(wParam) == IDC_FIRST_BUTTON) {
            // Hidden while the drives are searched; a wrong disc brings it back.
            ShowWindow(dialog, SW_HIDE);
            if (!FindAndEnd(dialog))
                ShowWindow(dialog, SW_SHOW);
            return TRUE;
        }
        if (LOWORD(wParam) == IDC_SECOND_BUTTON) {
            EndDialog(dialog, 2);
            return TRUE;
        }
        return FALSE;
    case WM_DEVICECHANGE:
        if (IsMediaArrival(wParam, lParam))
            FindAndEnd(dialog);
        return TRUE;
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    case WM_DESTROY:
        if (g_discPrompt.icon) {
            DestroyIcon(g_discPrompt.icon);
            g_discPrompt.icon = nullptr;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

void DiscPrompt::Ask(HINSTANCE instance, HWND owner, const char* volumeLabel, const char* checkFile,
                     const char* discName, char* result)
{
    if (FindDiscOnDrives(volumeLabel, checkFile, result))
        return;
    DiscPromptRecord& record = g_discPrompt;
    record.prompt = UTF8StringToWide(FormatLocalized("{PleaseInsertCD%s}", discName ? discName : ""));
    record.label = volumeLabel ? volumeLabel : "";
    record.checkFile = checkFile ? checkFile : "";
    record.foundRoot.clear();
    const INT_PTR chosen = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_DISC), owner, DiscDialogProc, 0);
    if (chosen == 1)
        String::Copy(result, record.foundRoot.c_str(), RootSize);
    else
        result[0] = '\0';
}

}  // namespace Vardmoor
