// The agreement page in dialog 101: an HTML view over the page, Agree and
// Disagree. When the page must be read to its end, Agree stays disabled
// under a hint until, a second after the dialog opened, the view's
// document is seen scrolled to its bottom; the view reports no scrolling,
// so every message the dialog receives looks again.
#include <windows.h>

#include <cstdint>
#include <string>

#include "InstallerStrings.h"
#include "Win32/DialogHelpers.h"
#include "Win32/Dialogs.h"
#include "Win32/HtmlView.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"

namespace Vardmoor {

namespace {

struct EulaDialogRecord {
    std::string pagePath;
    std::wstring agreeText;
    std::wstring disagreeText;
    std::wstring title;
    bool mustScroll = false;
    bool scrolledToEnd = false;  // Agree is enabled
    bool timerElapsed = false;   // the scroll position counts from now on
};
EulaDialogRecord g_eulaDialog;
// Control 1067 holds a view.
bool g_viewEmbedded = false;

constexpr UINT_PTR DelayTimer = 1;
constexpr UINT DelayMilliseconds = 1000;

// The buttons stay centred in their hidden group box, which keeps its size
// and moves down; the hint under the page takes the width, the page all.
ControlAnchor g_anchors[] = {
    {IDC_EULA_BUTTONS, 0, AnchorTopMargin | AnchorLeftMargin | AnchorRightMargin},
    {IDC_FIRST_BUTTON, IDC_EULA_BUTTONS, 0},
    {IDC_SECOND_BUTTON, IDC_EULA_BUTTONS, 0},
    {IDC_EULA_HINT, 0, AnchorWidth | AnchorTopMargin},
    {IDC_NOTES_VIEW, 0, AnchorWidth | AnchorHeight},
};
constexpr int AnchorCount = sizeof g_anchors / sizeof g_anchors[0];
constexpr DialogSizeLimits Limits = {500, 400, NoSizeLimit, NoSizeLimit};

void InitDialog(HWND dialog)
{
    EulaDialogRecord& record = g_eulaDialog;
    CenterWindow(dialog, GetParent(dialog));
    HWND view = GetDlgItem(dialog, IDC_NOTES_VIEW);
    if (view && EmbedBrowser(view) == 0) {
        BrowserNavigate(view, UTF8StringToWide(record.pagePath).c_str());
        g_viewEmbedded = true;
    }
    SetDlgItemTextW(dialog, IDC_FIRST_BUTTON, record.agreeText.c_str());
    SetDlgItemTextW(dialog, IDC_SECOND_BUTTON, record.disagreeText.c_str());
    SetWindowTextW(dialog, record.title.c_str());
    HWND agree = GetDlgItem(dialog, IDC_FIRST_BUTTON);
    HWND hint = GetDlgItem(dialog, IDC_EULA_HINT);
    if (record.mustScroll) {
        record.scrolledToEnd = false;
        EnableWindow(agree, FALSE);
        SetWindowTextW(hint, FormatLocalizedWide("{ScrollToEnd}").c_str());
        ShowWindow(hint, SW_SHOW);
        record.timerElapsed = false;
        SetTimer(dialog, DelayTimer, DelayMilliseconds, nullptr);
    } else {
        EnableWindow(agree, TRUE);
        ShowWindow(hint, SW_HIDE);
    }
}

void Unembed(HWND dialog)
{
    if (HWND view = GetDlgItem(dialog, IDC_NOTES_VIEW))
        UnembedBrowser(view);
    g_viewEmbedded = false;
}

}  // namespace

void CheckScrolledToEnd(HWND dialog)
{
    EulaDialogRecord& record = g_eulaDialog;
    if (!record.timerElapsed || !record.mustScroll || record.scrolledToEnd)
        return;
    long offsetHeight = -1, scrollHeight = -1, scrollTop = -1;
    if (BrowserGetScroll(GetDlgItem(dialog, IDC_NOTES_VIEW), &offsetHeight, &scrollHeight, &scrollTop) != 0)
        return;
    // The bottom of the page is in view; wide, so that no odd value overflows.
    if (int64_t(scrollHeight) - int64_t(scrollTop) > int64_t(offsetHeight))
        return;
    record.scrolledToEnd = true;
    HWND agree = GetDlgItem(dialog, IDC_FIRST_BUTTON);
    EnableWindow(agree, TRUE);
    SetDlgItemTextW(dialog, IDC_EULA_HINT, FormatLocalizedWide("{ConfirmAgreement}").c_str());
    SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(agree), TRUE);
}

void EndEulaDialog(HWND dialog, int result)
{
    Unembed(dialog);
    EndDialog(dialog, result);
}

INT_PTR CALLBACK EulaDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    ApplyDialogDefaults(dialog, message, wParam, lParam);
    DialogSizeTracking(dialog, message, wParam, lParam, Limits, g_anchors, AnchorCount);
    if (g_viewEmbedded)
        CheckScrolledToEnd(dialog);
    switch (message) {
    case WM_INITDIALOG:
        InitDialog(dialog);
        return TRUE;
    case WM_TIMER:
        if (wParam == DelayTimer) {
            g_eulaDialog.timerElapsed = true;
            KillTimer(dialog, DelayTimer);
            CheckScrolledToEnd(dialog);
        }
        return FALSE;
    case WM_SIZE:
        // Only a view that exists can be resized.
        if (g_viewEmbedded) {
            HWND view = GetDlgItem(dialog, IDC_NOTES_VIEW);
            RECT rect = {};
            GetWindowRect(view, &rect);
            BrowserResize(view, rect.right - rect.left + 1, rect.bottom - rect.top + 1);
        }
        CheckScrolledToEnd(dialog);
        return FALSE;
    case WM_COMMAND:
        if (HIWORD(wParam) != 0)
            return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_FIRST_BUTTON: EndEulaDialog(dialog, 1); return TRUE;
        case IDC_SECOND_BUTTON: EndEulaDialog(dialog, 2); return TRUE;
        case IDCANCEL: EndEulaDialog(dialog, 0); return TRUE;
        default: return FALSE;
        }
    case WM_CLOSE:
        EndEulaDialog(dialog, 0);
        return TRUE;
    case WM_DESTROY:
        // A dialog ended some other way still lets its view go.
        if (g_viewEmbedded)
            Unembed(dialog);
        return FALSE;
    default:
        return FALSE;
    }
}

void EulaDialog::Show(HINSTANCE instance, const char* pagePath, const char* title, const char* agreeText,
                      const char* disagreeText, void (*continuation)(int result), bool mustScroll)
{
    EulaDialogRecord& record = g_eulaDialog;
    record.pagePath = pagePath ? pagePath : "";
    record.title = UTF8StringToWide(title ? title : "");
    record.agreeText = UTF8StringToWide(agreeText ? agreeText : "");
    record.disagreeText = UTF8StringToWide(disagreeText ? disagreeText : "");
    record.mustScroll = mustScroll;
    record.scrolledToEnd = false;
    record.timerElapsed = false;
    const INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_EULA), nullptr, EulaDialogProc, 0);
    continuation(static_cast<int>(result));
}

}  // namespace Vardmoor
