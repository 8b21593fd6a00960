/*
 * Gives dialogs their font and icons, limits their size, moves their controls when they are
 * resized, and centers windows. DialogSizeTracking ties the resizing together: at WM_INITDIALOG it
 * records each listed control's margins and size in the caller's table, and at WM_SIZE it computes
 * new places from that table. The table therefore has to live as long as the dialog and be
 * recorded before it is applied. The rectangle arithmetic is kept in functions that touch no
 * window.
 */
#include "Win32/DialogHelpers.h"

#include <algorithm>

#include "SymbolTable.h"
#include "System/Lock/Lock.h"
#include "Win32/MainWindow.h"
#include "Win32/SystemServices.h"

namespace Vardmoor {

namespace {

// Korean texts on Windows 9x need a font that has their characters. Built
// once: the worker's final dialog runs these helpers too.
OnceFlag g_gulimOnce;
// Shared by the controls it is set on: WM_SETFONT does not pass ownership, so the font must
// outlive them.
HFONT g_gulimFont = nullptr;

void MakeGulimFont(void*)
{
    LOGFONTW font = {};
    // A negative height asks for the character height, here 12 pixels, rather than the height of
    // the whole cell.
    font.lfHeight = -12;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfQuality = ANTIALIASED_QUALITY;
    lstrcpynW(font.lfFaceName, L"Gulim", LF_FACESIZE);
    g_gulimFont = CreateFontIndirectW(&font);
}

BOOL CALLBACK SetGulimFont(HWND child, LPARAM)
{
    RunOnce(g_gulimOnce, MakeGulimFont, nullptr);
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(g_gulimFont), TRUE);
    // TRUE keeps the enumeration going to the next child.
    return TRUE;
}

// The reference rectangle of an entry, in screen or in client coordinates.
RECT ReferenceRect(HWND dialog, uint16_t reference, bool screen)
{
    RECT rect = {};
    // Reference 0 means the dialog's own client area; another value is the identifier of a control
    // in the dialog.
    if (reference == 0) {
        GetClientRect(dialog, &rect);
        if (screen) {
            // Left and top lie in a RECT as x and y do in a POINT, as do right and bottom, so each
            // corner is converted in place.
            ClientToScreen(dialog, reinterpret_cast<POINT*>(&rect.left));
            ClientToScreen(dialog, reinterpret_cast<POINT*>(&rect.right));
        }
        return rect;
    }
    GetWindowRect(GetDlgItem(dialog, reference), &rect);
    if (!screen) {
        ScreenToClient(dialog, reinterpret_cast<POINT*>(&rect.left));
        ScreenToClient(dialog, reinterpret_cast<POINT*>(&rect.right));
    }
    return rect;
}

uint16_t Word(LONG value)
{
    // Keeps the low 16 bits: values from 0 to 65535 pass unchanged.
    return static_cast<uint16_t>(value);
}

}  // namespace

void ApplyDialogDefaults(HWND dialog, UINT message, WPARAM, LPARAM)
{
    // By this message the child controls exist, so the enumeration below can reach them.
    if (message != WM_INITDIALOG)
        return;
    if (PageLocalization.Substitute("{LanguageCode}") == "Korean" && !IsWindowsNT())
        EnumChildWindows(dialog, SetGulimFont, 0);
    const InstallerIcons& icons = GetInstallerIcons();
    SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons.largeIcon));
    SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons.smallIcon));
}

int GetSizeLimitExtra()
{
    // What turns a client height into a window height: a frame of 4 and a caption button of 18
    // give 22.
    return GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYSIZE);
}

void ApplySizeLimits(MINMAXINFO& info, const DialogSizeLimits& limits, int extra)
{
    // Heights are client heights; the sums never pass the largest int.
    auto withExtra = [extra](int height) { return std::min(height, NoSizeLimit - extra) + extra; };
    // The system's own minimum is only ever raised. Widths get no extra, so they limit the whole
    // window.
    info.ptMinTrackSize.x = std::max<LONG>(info.ptMinTrackSize.x, limits.minWidth);
    info.ptMinTrackSize.y = std::max<LONG>(info.ptMinTrackSize.y, withExtra(limits.minHeight));
    // The maximum is capped at the maximized size, which is also what NoSizeLimit ends up as.
    info.ptMaxTrackSize.x = std::min<LONG>(limits.maxWidth, info.ptMaxSize.x);
    info.ptMaxTrackSize.y = std::min<LONG>(withExtra(limits.maxHeight), info.ptMaxSize.y);
}

void DialogSizeTracking(HWND dialog, UINT message, WPARAM, LPARAM lParam, const DialogSizeLimits& limits,
                        ControlAnchor* table, int count)
{
    switch (message) {
    case WM_GETMINMAXINFO:
        ApplySizeLimits(*reinterpret_cast<MINMAXINFO*>(lParam), limits, GetSizeLimitExtra());
        break;
    case WM_INITDIALOG:
        RecordControlAnchors(dialog, table, count);
        break;
    case WM_SIZE:
        ApplyControlAnchors(dialog, table, count);
        break;
    default:
        break;
    }
}

void RecordControlAnchors(HWND dialog, ControlAnchor* table, int count)
{
    for (int i = 0; i < count; ++i) {
        ControlAnchor& entry = table[i];
        // Both rectangles are in screen coordinates, so the differences do not depend on where the
        // dialog stands. A reference from 100 to 500 and a control from 120 to 220 give a left
        // margin of 20, a width of 100 and a right margin of 280.
        RECT reference = ReferenceRect(dialog, entry.reference, true);
        RECT control = {};
        GetWindowRect(GetDlgItem(dialog, entry.control), &control);
        entry.leftMargin = Word(control.left - reference.left);
        entry.width = Word(control.right - control.left);
        entry.rightMargin = Word(reference.right - control.right);
        entry.topMargin = Word(control.top - reference.top);
        entry.height = Word(control.bottom - control.top);
        entry.bottomMargin = Word(reference.bottom - control.bottom);
    }
}

// With margins 20 and 280, width 100 and a reference grown from 400 to 500, the slack is 100. If
// only the width is flagged it takes it all and becomes 200. If both margins are flagged their sum
// is 300, the left one grows by 100 * 20 / 300 to 26 after truncation, and the width stays 100.
RECT ComputeAnchoredRect(const ControlAnchor& anchor, const RECT& reference)
{
    // Each flagged part takes the share of the slack that it holds of the
    // flagged parts' sum, in single precision.
    auto stretch = [](int part, bool flagged, int slack, int sum) {
        // A sum of zero would divide by zero. A lone flagged margin of 0 thus stays 0, and the
        // slack falls to the far side.
        float value = static_cast<float>(part);
        if (flagged && sum != 0)
            value = value + static_cast<float>(slack) * (value / static_cast<float>(sum));
        return static_cast<int>(value);
    };
    const uint16_t flags = anchor.flags & 0xFF;
    // Measured against the recorded layout, not the current one, so rounding does not build up
    // over many resizes. It is negative when the reference has shrunk.
    const int slackX = (reference.right - reference.left) - (anchor.leftMargin + anchor.width + anchor.rightMargin);
    const int slackY = (reference.bottom - reference.top) - (anchor.topMargin + anchor.height + anchor.bottomMargin);
    const int sumX = ((flags & AnchorLeftMargin) ? anchor.leftMargin : 0) + ((flags & AnchorWidth) ? anchor.width : 0) +
                     ((flags & AnchorRightMargin) ? anchor.rightMargin : 0);
    const int sumY = ((flags & AnchorTopMargin) ? anchor.topMargin : 0) + ((flags & AnchorHeight) ? anchor.height : 0) +
                     ((flags & AnchorBottomMargin) ? anchor.bottomMargin : 0);
    const int left = stretch(anchor.leftMargin, flags & AnchorLeftMargin, slackX, sumX);
    const int width = stretch(anchor.width, flags & AnchorWidth, slackX, sumX);
    const int top = stretch(anchor.topMargin, flags & AnchorTopMargin, slackY, sumY);
    const int height = stretch(anchor.height, flags & AnchorHeight, slackY, sumY);
    RECT rect;
    // The right and bottom margins are not computed: they get what is left, including the
    // truncated fractions.
    rect.left = reference.left + left;
    rect.top = reference.top + top;
    // A reference smaller than the control's fixed parts leaves it empty, not
    // turned inside out.
    rect.right = rect.left + std::max(width, 0);
    rect.bottom = rect.top + std::max(height, 0);
    return rect;
}

void ApplyControlAnchors(HWND dialog, const ControlAnchor* table, int count)
{
    for (int i = 0; i < count; ++i) {
        const ControlAnchor& entry = table[i];
        HWND control = GetDlgItem(dialog, entry.control);
        // Read from the window as it stands now. An entry that refers to another control in the
        // table has to come after that control's entry, or it follows the old place.
        RECT reference = ReferenceRect(dialog, entry.reference, false);
        RECT current = {};
        GetWindowRect(control, &current);
        // MoveWindow takes a child's place in the parent's client coordinates, so the current one
        // is converted for the comparison.
        ScreenToClient(dialog, reinterpret_cast<POINT*>(&current.left));
        ScreenToClient(dialog, reinterpret_cast<POINT*>(&current.right));
        RECT placed = ComputeAnchoredRect(entry, reference);
        if (EqualRect(&current, &placed))
            continue;
        // Moved without a repaint; invalidating the union below covers the place left and the
        // place taken together. UnionRect ignores an empty rectangle, so a control squeezed to
        // nothing still has its old place redrawn.
        MoveWindow(control, placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top, FALSE);
        RECT both;
        UnionRect(&both, &current, &placed);
        InvalidateRect(dialog, &both, TRUE);
    }
}

// A window 300 wide over a reference from 100 to 900 gets 100 + (800 - 300) / 2 = 350. A window
// larger than the reference gets a negative offset and hangs over both sides alike.
POINT ComputeCenteredPosition(const RECT& window, const RECT& reference)
{
    const int width = window.right - window.left;
    const int height = window.bottom - window.top;
    POINT corner;
    corner.x = reference.left + ((reference.right - reference.left) - width) / 2;
    corner.y = reference.top + ((reference.bottom - reference.top) - height) / 2;
    return corner;
}

void CenterWindow(HWND window, HWND reference)
{
    // Without a reference window the area is the primary monitor's work area, which leaves out the
    // taskbar.
    RECT area = {};
    if (reference)
        GetWindowRect(reference, &area);
    else
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    RECT rect = {};
    GetWindowRect(window, &rect);
    POINT corner = ComputeCenteredPosition(rect, area);
    // SWP_NOSIZE makes the two zeros ignored; HWND_TOP also raises the window.
    SetWindowPos(window, HWND_TOP, corner.x, corner.y, 0, 0, SWP_NOSIZE);
}

}  // namespace Vardmoor
