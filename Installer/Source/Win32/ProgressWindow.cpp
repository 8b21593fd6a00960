#include "Win32/ProgressWindow.h"

#include <commctrl.h>

#include <algorithm>

#include "App/InstallerEngine.h"
#include "App/LauncherClient.h"
#include "App/Startup.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "System/File/File.h"
#include "System/Lock/Lock.h"
#include "System/Time/Time.h"
#include "Win32/DialogHelpers.h"
#include "Win32/HtmlView.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/SkinDialogs.h"

namespace Vardmoor {

ProgressWindow g_progressWindow;

namespace {

constexpr int BarRange = 10000;

// The plain look's anchors, measured anew by each window.
ControlAnchor g_anchors[] = {
    {IDC_NOTES_VIEW, 0, AnchorWidth | AnchorHeight},
    {IDC_FIRST_BUTTON, 0, AnchorTopMargin | AnchorLeftMargin},
    {IDC_STATUS_TEXT, 0, AnchorWidth | AnchorTopMargin},
    {IDC_PROGRESS_BAR, 0, AnchorWidth | AnchorTopMargin},
};
constexpr int AnchorCount = sizeof g_anchors / sizeof g_anchors[0];

// The look the current window was made in.
bool g_skinned = false;

// Without notes the window can only be resized sideways.
DialogSizeLimits PlainLimits()
{
    if (g_progressWindow.showNotes)
        return {400, 300, NoSizeLimit, NoSizeLimit};
    return {400, 76, NoSizeLimit, 76};
}

HWND Button()
{
    return GetDlgItem(g_progressWindow.window, IDC_FIRST_BUTTON);
}

// The window's starting size brought within its limits.
void FitToLimits(HWND dialog)
{
    MINMAXINFO info = {};
    info.ptMaxSize = {GetSystemMetrics(SM_CXMAXIMIZED), GetSystemMetrics(SM_CYMAXIMIZED)};
    info.ptMinTrackSize = {GetSystemMetrics(SM_CXMINTRACK), GetSystemMetrics(SM_CYMINTRACK)};
    ApplySizeLimits(info, PlainLimits(), GetSizeLimitExtra());
    RECT rect = {};
    GetWindowRect(dialog, &rect);
    const int width = std::clamp<LONG>(rect.right - rect.left, info.ptMinTrackSize.x,
                                       std::max(info.ptMinTrackSize.x, info.ptMaxTrackSize.x));
    const int height = std::clamp<LONG>(rect.bottom - rect.top, info.ptMinTrackSize.y,
                                        std::max(info.ptMinTrackSize.y, info.ptMaxTrackSize.y));
    SetWindowPos(dialog, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ResizeNotesView(HWND dialog)
{
    HWND host = GetDlgItem(dialog, IDC_NOTES_VIEW);
    RECT client = {};
    GetClientRect(host, &client);
    BrowserResize(host, client.right, client.bottom);
}

void ShowNotes(HWND dialog)
{
    ProgressWindow& record = g_progressWindow;
    HWND host = GetDlgItem(dialog, IDC_NOTES_VIEW);
    if (EmbedBrowser(host) != 0) {
        record.showNotes = false;
        return;
    }
    std::string locale = InstallerProductData.Substitute("{ProductLocaleCode}");
    std::string address = FormatText("%s?%s", record.notesPath.c_str(), locale.c_str());
    BrowserNavigate(host, UTF8StringToWide(address).c_str());
}

BOOL InitDialog(HWND dialog)
{
    ProgressWindow& record = g_progressWindow;
    record.window = dialog;
    CenterWindow(dialog, GetParent(dialog));
    SetDlgItemTextW(dialog, IDC_FIRST_BUTTON, FormatLocalizedWide("{Cancel}").c_str());
    if (record.showNotes)
        ShowNotes(dialog);
    if (!g_skinned) {
        FitToLimits(dialog);
    } else {
        CProgressDlg& frame = GetSkinnedDialogs().progressDlg;
        frame.withNotes = record.showNotes;
        frame.SubclassWindow(dialog);
        if (record.showNotes)
            ResizeNotesView(dialog);
    }
    SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETRANGE, 0, MAKELPARAM(0, BarRange));
    ProgressWindowSetFraction(0.0f);
    CenterWindow(dialog, nullptr);
    return FALSE;
}

// The button's click, and a close outside launcher mode.
BOOL Press()
{
    ProgressWindow& record = g_progressWindow;
    if (!record.cancelEnabled || !record.onCancel)
        return FALSE;
    record.onCancel(record);
    return TRUE;
}

// The plain bar paints its latest position at most every BarInterval ms.
constexpr UINT_PTR BarTimerId = 0x42617220;  // "Bar "
constexpr uint64_t BarInterval = 50;

void PaintBar(HWND window)
{
    HWND bar = GetDlgItem(window, IDC_PROGRESS_BAR);
    SendMessageW(bar, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(bar, nullptr, FALSE);
    g_progressWindow.barPaintedAt = Time::GetTickMilliseconds();
}

// The common control paints itself at once on every position, which under
// Wine cost the user-interface thread more than the worker took to post the
// next one: the fractions queued up and the window's end waited behind them.
// The bar paints when the queue is empty instead, as the skinned bar does,
// and no more often than a person can follow: each paint of the plain bar
// costs Wine about half a millisecond, and a game patch posts a fraction
// about every millisecond. A position set within the interval of the last
// paint is painted by the timer at its end.
void SetBarPosition(HWND window, int position)
{
    HWND bar = GetDlgItem(window, IDC_PROGRESS_BAR);
    if (g_skinned || !bar) {
        SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
        return;
    }
    ProgressWindow& record = g_progressWindow;
    if (record.barTimer) {
        // Its redraw stays off until the timer paints it.
        SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
        return;
    }
    SendMessageW(bar, WM_SETREDRAW, FALSE, 0);
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    uint64_t since = Time::GetTickMilliseconds() - record.barPaintedAt;
    if (since < BarInterval && SetTimer(window, BarTimerId, UINT(BarInterval - since), nullptr))
        record.barTimer = true;
    else
        PaintBar(window);
}

}  // namespace

int ProgressBarPosition(float fraction)
{
    return static_cast<int>(fraction * 10000.0);
}

int ProgressPercent(float fraction)
{
    // The single-precision 0.499999, widened: 0.004 shows 0 %, 0.006 shows 1 %.
    return static_cast<int>(fraction * 100.0 + static_cast<double>(0.499999f));
}

void ProgressWindowCreate(const std::string& notesPath)
{
    ProgressWindow& record = g_progressWindow;
    if (record.window)
        ProgressWindowDestroy();
    record.showNotes = File::IsRegularFile(notesPath.c_str());
    record.notesPath = notesPath;
    record.cancelEnabled = true;
    record.onCancel = CancelInstallFromProgress;
    record.cancelDelay = 1000;
    record.barPaintedAt = 0;
    record.barTimer = false;
    record.title.clear();
    record.finishEvent = nullptr;
    // An opened skin without the frame's images (the program's own archive
    // standing in for a missing one) would give a window without caption,
    // bar or visible button: the plain look then.
    g_skinned = IsSkinnedLook() && GetSkinnedDialogs().progressDlg.HasEssentialImages();
    const WORD resource = g_skinned ? IDD_PROGRESS_SKINNED : IDD_PROGRESS;
    record.window = CreateDialogParamW(GetProgramInstance(), MAKEINTRESOURCEW(resource), nullptr, ProgressDialogProc, 0);
    if (!record.window) {
        record.showNotes = false;
        if (g_skinned)
            GetSkinnedDialogs().progressDlg.resources.Clear();
        return;
    }
    ProgressWindowShow(false);
    AddModelessDialog(record.window);
}

void ProgressWindowShow(bool toggle)
{
    HWND window = g_progressWindow.window;
    if (!window)
        return;
    const bool show = toggle ? !IsWindowVisible(window) : !InstallerEngine::IsLinked();
    if (!show) {
        ShowWindow(window, SW_HIDE);
        return;
    }
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(window);
}

void ProgressWindowEnableCancel(bool enable)
{
    g_progressWindow.cancelEnabled = enable;
    EnableWindow(Button(), enable);
}

void ProgressWindowSetFraction(float fraction)
{
    HWND window = g_progressWindow.window;
    SetBarPosition(window, ProgressBarPosition(fraction));
    const int percent = ProgressPercent(fraction);
    std::string title = FormatText("%d%% - %s", percent, GetProductTitle().c_str());
    // The same title again would only repaint the caption.
    if (title != g_progressWindow.title) {
        g_progressWindow.title = title;
        SetWindowTextW(window, UTF8StringToWide(title).c_str());
    }
    InstallerEngine::ReportProgress(percent * 10000, 1000000);
}

void ProgressWindowSetStatus(const std::wstring& text)
{
    SetDlgItemTextW(g_progressWindow.window, IDC_STATUS_TEXT, text.c_str());
    InstallerEngine::ReportStatus(WideStringToUTF8(text));
}

void ProgressWindowFinish(HANDLE event)
{
    ProgressWindow& record = g_progressWindow;
    // Nobody could ever press OK: the waiter goes on at once.
    if (!record.window) {
        Event::Set(&event);
        return;
    }
    record.cancelDelay = 1;
    record.onCancel = ProgressWindowSignalFinished;
    record.finishEvent = event;
    SetDlgItemTextW(record.window, IDC_FIRST_BUTTON, FormatLocalizedWide("{OK}").c_str());
    if (g_skinned)
        GetSkinnedDialogs().progressDlg.ShowOkImages();
    HWND button = Button();
    EnableWindow(button, TRUE);
    record.cancelEnabled = true;
    SendMessageW(button, BM_SETSTYLE, static_cast<WPARAM>(GetWindowLongW(button, GWL_STYLE) | BS_DEFPUSHBUTTON), TRUE);
    SetFocus(button);
    if (InstallerEngine::IsLinked() && InstallerEngine::GetLauncherClient()) {
        InstallerEngine::GetLauncherClient()->SendInstallComplete();
        ProgressWindowSignalFinished(record);
    }
}

void ProgressWindowDestroy()
{
    ProgressWindow& record = g_progressWindow;
    if (!record.window)
        return;
    if (record.showNotes) {
        UnembedBrowser(GetDlgItem(record.window, IDC_NOTES_VIEW));
        record.showNotes = false;
    }
    RemoveModelessDialog(record.window);
    DestroyWindow(record.window);
    record.window = nullptr;
}

void CancelInstallFromProgress(ProgressWindow&)
{
    InstallerEngine::Cancel();
}

LockWait ShowLockWait(const std::string&, const std::string& destination, bool ended)
{
    // The window this wait made, which goes with it.
    static bool made = false;
    ProgressWindow& record = g_progressWindow;
    if (ended) {
        if (made)
            ProgressWindowDestroy();
        made = false;
        return LockWait::bounded;
    }
    HWND main = GetMainWindowHandle();
    if (InstallerEngine::IsLinked() || (main && GetWindowThreadProcessId(main, nullptr) != GetCurrentThreadId()))
        return LockWait::bounded;
    if (!record.window) {
        ProgressWindowCreate("");
        if (!record.window)
            return LockWait::bounded;
        made = true;
        ProgressWindowSetStatus(FormatLocalizedWide("Waiting for another installer to finish in %s...",
                                                    destination.c_str()));
    }
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // The program is closing: the loop that runs it sees the quit.
            PostQuitMessage(int(message.wParam));
            return LockWait::givenUp;
        }
        DispatchLoopMessage(message);
    }
    return InstallerEngine::IsCanceled() ? LockWait::givenUp : LockWait::shown;
}

void ProgressWindowSignalFinished(ProgressWindow& record)
{
    if (!record.finishEvent)
        return;
    Event::Set(&record.finishEvent);
    record.finishEvent = nullptr;
}

INT_PTR CALLBACK ProgressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    ApplyDialogDefaults(dialog, message, wParam, lParam);
    if (!g_skinned)
        DialogSizeTracking(dialog, message, wParam, lParam, PlainLimits(), g_anchors, AnchorCount);
    ProgressWindow& record = g_progressWindow;
    switch (message) {
    case WM_INITDIALOG:
        return InitDialog(dialog);
    case WM_SIZE:
        if (!g_skinned && record.showNotes)
            ResizeNotesView(dialog);
        return FALSE;
    case WM_ACTIVATE:
        // The whole word: while the window is minimized its high word is set.
        if (wParam == WA_ACTIVE || wParam == WA_CLICKACTIVE) {
            EnableWindow(GetDlgItem(dialog, IDC_FIRST_BUTTON), FALSE);
            SetTimer(dialog, CancelTimerId, record.cancelDelay, nullptr);
        } else if (wParam == WA_INACTIVE) {
            EnableWindow(GetDlgItem(dialog, IDC_FIRST_BUTTON), FALSE);
        }
        return TRUE;
    case WM_TIMER:
        if (wParam == CancelTimerId) {
            KillTimer(dialog, CancelTimerId);
            EnableWindow(GetDlgItem(dialog, IDC_FIRST_BUTTON), record.cancelEnabled);
        } else if (wParam == BarTimerId) {
            KillTimer(dialog, BarTimerId);
            record.barTimer = false;
            PaintBar(dialog);
        }
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_FIRST_BUTTON && HIWORD(wParam) == BN_CLICKED)
            return Press();
        return FALSE;
    case WM_CLOSE:
        if (InstallerEngine::IsLinked()) {
            OnLauncherToggleWindow();
            return TRUE;
        }
        return Press();
    case WM_DESTROY:
        if (!g_skinned)
            return FALSE;
        GetSkinnedDialogs().progressDlg.UnsubclassWindow();
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace Vardmoor
