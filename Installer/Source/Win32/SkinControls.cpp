/*
 * Implements window controls that paint themselves: a progress bar, a scroll bar, a text static
 * and an edit without its usual frame painting. Window messages arrive in each WindowProc, which
 * returns 0 for those it answers in full and 1 where it merely reacted or did nothing. The
 * progress bar and the static draw into a memory bitmap and copy it in one step. In the scroll
 * bar, Layout turns range, page, position and client size into rectangles that hit testing,
 * dragging and drawing share. Its mouse and timer events go to the parent as WM_VSCROLL and do not
 * change the position themselves.
 */
#include "Win32/SkinControls.h"

#include <commctrl.h>

#include <algorithm>
#include <iterator>
#include <cstdint>

namespace Vardmoor {
namespace {

// A memory DC holding a bitmap of the client's size: the controls draw into
// it and copy it to the paint DC in one go.
class ClientBuffer {
public:
    // An empty size or a failed create leaves dc() null, which callers test before drawing. The
    // bitmap is made for the target, not for the new memory DC: a fresh memory DC holds a
    // monochrome bitmap and would give another one.
    ClientBuffer(HDC target, int width, int height)
        : width_(width), height_(height)
    {
        if (width <= 0 || height <= 0)
            return;
        dc_ = CreateCompatibleDC(target);
        bitmap_ = dc_ ? CreateCompatibleBitmap(target, width, height) : nullptr;
        if (bitmap_)
            previous_ = SelectObject(dc_, bitmap_);
    }
    ~ClientBuffer()
    {
        // A bitmap must not be deleted while a DC has it selected, so the previous one goes back
        // first.
        if (previous_)
            SelectObject(dc_, previous_);
        if (bitmap_)
            DeleteObject(bitmap_);
        if (dc_)
            DeleteDC(dc_);
    }
    // A copy would delete the same DC and bitmap a second time.
    ClientBuffer(const ClientBuffer&) = delete;
    ClientBuffer& operator=(const ClientBuffer&) = delete;
    HDC dc() const { return bitmap_ ? dc_ : nullptr; }
    void CopyTo(HDC target) const { BitBlt(target, 0, 0, width_, height_, dc_, 0, 0, SRCCOPY); }

private:
    int width_;
    int height_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
};

RECT ClientRect(HWND window)
{
    RECT rect = {};
    if (window)
        GetClientRect(window, &rect);
    return rect;
}

void FillSolid(HDC dc, const RECT& rect, COLORREF colour)
{
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
}

// Rectangle with a solid one-pixel pen.
void FramedBox(HDC dc, const RECT& rect, COLORREF fill, COLORREF border)
{
    HBRUSH brush = CreateSolidBrush(fill);
    HPEN pen = CreatePen(PS_SOLID, 1, border);
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    Rectangle(dc, rect.left, rect.top, rect.right, rect.bottom);
    // Both old objects go back before the deletes, because the pen and brush must not be deleted
    // while selected.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
}

// The arrow's triangle: the apex row one pixel wide, then rows 3, 5 and 7
// wide, towards the base (down the screen for the up arrow).
void ArrowGlyph(HDC dc, int apexX, int apexY, int direction, COLORREF colour)
{
    for (int row = 0; row < 4; ++row) {
        RECT line = {apexX - row, apexY + direction * row, apexX + row + 1, apexY + direction * row + 1};
        FillSolid(dc, line, colour);
    }
}

// value * times / by, truncating, without overflow for any int arguments.
int64_t Scale(int64_t value, int64_t times, int64_t by)
{
    return value * times / by;
}

}  // namespace

// ---- CQKProgressBar ----

CQKProgressBar::~CQKProgressBar()
{
    CQKProgressBar::OnDetach();
    RestoreWindow();
}

// Owned images are deleted before the new ones are stored, so the new handles must not be the old
// ones. The new pair starts as not owned. A null rect keeps the current fill rectangle and edge.
void CQKProgressBar::SetProgressImages(HBITMAP full, HBITMAP empty, const RECT* rect)
{
    if (ownsImages) {
        if (fullImage)
            DeleteObject(fullImage);
        if (emptyImage)
            DeleteObject(emptyImage);
    }
    fullImage = full;
    emptyImage = empty;
    ownsImages = 0;
    if (rect) {
        fillRect = *rect;
        fillEdge = ComputeFillEdge(pos);
    }
}

// Maps a position to an x coordinate in the fill rectangle, truncating. With left 10, right 210
// and a range of 0 to 100, position 25 gives 10 + 200 * 25 / 100 = 60, while 150 gives 310 and is
// held at 210. An empty range would divide by zero, so the edge stays as it was.
int CQKProgressBar::ComputeFillEdge(int position) const
{
    if (max == min)
        return fillEdge;
    int64_t edge = fillRect.left + Scale(fillRect.right - fillRect.left, int64_t(position) - min, int64_t(max) - min);
    // A position outside the range would draw the full image past its own
    // fill rectangle.
    return int(std::clamp<int64_t>(edge, std::min(fillRect.left, fillRect.right), std::max(fillRect.left, fillRect.right)));
}

// Position steps that fall on the same pixel end here without a repaint.
bool CQKProgressBar::MoveFillEdge(int edge)
{
    if (edge == fillEdge)
        return false;
    fillEdge = edge;
    if (hwnd && IsWindow(hwnd))
        InvalidateRect(hwnd, nullptr, FALSE);
    return true;
}

// The result tells whether the fill edge moved, not whether the limits changed. Without redraw the
// edge is stored but the window is not invalidated.
bool CQKProgressBar::SetRange(int newMin, int newMax, bool redraw)
{
    min = newMin;
    max = newMax;
    int edge = ComputeFillEdge(pos);
    if (redraw)
        return MoveFillEdge(edge);
    if (edge == fillEdge)
        return false;
    fillEdge = edge;
    return true;
}

int CQKProgressBar::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    switch (message) {
    case WM_ERASEBKGND:
        *result = 1;
        return 0;
    case PBM_SETRANGE:
        // The limits arrive as unsigned 16-bit words, so this message can set values from 0 to
        // 65535.
        SetRange(LOWORD(lParam), HIWORD(lParam), true);
        *result = 0;
        return 0;
    case PBM_SETPOS:
        pos = int(wParam);
        MoveFillEdge(ComputeFillEdge(pos));
        *result = 0;
        return 0;
    case PBM_GETRANGE:
        if (lParam) {
            auto* range = reinterpret_cast<PBRANGE*>(lParam);
            range->iLow = min;
            range->iHigh = max;
        }
        *result = wParam ? min : max;
        return 0;
    case PBM_GETPOS:
        *result = pos;
        return 0;
    default:
        return CQKBmpWnd::WindowProc(message, wParam, lParam, result);
    }
}

void CQKProgressBar::OnAttach()
{
    CQKBmpWnd::OnAttach();
    // Through the window, so that the answers are this object's own.
    PBRANGE range = {};
    SendMessageW(hwnd, PBM_GETRANGE, 0, LPARAM(&range));
    // The position must be in place before SetRange, which computes the edge from it.
    pos = int(SendMessageW(hwnd, PBM_GETPOS, 0, 0));
    SetRange(range.iLow, range.iHigh, false);
}

void CQKProgressBar::OnDetach()
{
    SetProgressImages(nullptr, nullptr, nullptr);
    CQKBmpWnd::OnDetach();
}

// The resize comes first because a fill rectangle of four zeros, meaning not set, then takes the
// resulting client area. A rectangle given earlier is kept.
void CQKProgressBar::SizeToBitmap()
{
    SIZE size = BitmapSize(emptyImage);
    if (hwnd && size.cx > 0)
        SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOMOVE);
    if (fillRect.left == 0 && fillRect.top == 0 && fillRect.right == 0 && fillRect.bottom == 0) {
        fillRect = ClientRect(hwnd);
        fillEdge = ComputeFillEdge(pos);
    }
}

// Draws nothing until both images are set. The empty image goes down first and the full one covers
// it up to the fill edge: with left 10 and edge 60, a strip 50 pixels wide.
void CQKProgressBar::Paint(HDC dc)
{
    if (!fullImage || !emptyImage)
        return;
    RECT client = ClientRect(hwnd);
    ClientBuffer buffer(dc, client.right, client.bottom);
    if (!buffer.dc())
        return;
    CQKBmpWnd::Paint(buffer.dc());
    DCPair pair = {buffer.dc(), nullptr};
    DrawTransparentBitmap(-1, -1, pair, emptyImage, 0, 0, SkinKeyFromImage, 0, 0);
    int width = fillEdge - fillRect.left;
    if (width > 0)
        DrawTransparentBitmap(fillRect.bottom - fillRect.top, width, pair, fullImage, fillRect.left, fillRect.top,
                              SkinKeyFromImage, fillRect.left, fillRect.top);
    // One pair serves both draws, so a memory DC left in it is released once, here.
    if (pair.memory)
        DeleteDC(pair.memory);
    buffer.CopyTo(dc);
}

// ---- CQKScrollBar ----

CQKScrollBar::CQKScrollBar()
    : arrowHeight(GetSystemMetrics(SM_CYVSCROLL)), thumbHeight(GetSystemMetrics(SM_CYVTHUMB))
{
}

CQKScrollBar::~CQKScrollBar()
{
    RestoreWindow();
}

// A reversed range is refused with 0. During a thumb drag the limits are set aside, since applying
// them would shift the thumb under the mouse; OnButtonUp takes them over. A later call in the same
// drag replaces the earlier one.
int CQKScrollBar::SetRange(int newMin, int newMax, bool redraw)
{
    if (newMax < newMin)
        return 0;
    if (pressed && pressedPart == PartThumb) {
        pendingMin = newMin;
        pendingMax = newMax;
        rangePending = 1;
        return 1;
    }
    min = newMin;
    max = newMax;
    Layout();
    if (redraw && hwnd)
        InvalidateRect(hwnd, nullptr, FALSE);
    return 1;
}

// Returns the previous position, or 0 when refused, so 0 alone does not tell the two apart.
// Refusing during a thumb drag keeps the parent's replies to SB_THUMBTRACK from pulling the thumb
// away from the mouse.
int CQKScrollBar::SetPos(int newPos, bool redraw)
{
    if (newPos < min || newPos > max || (pressed && pressedPart == PartThumb))
        return 0;
    int previous = pos;
    pos = newPos;
    Layout();
    if (redraw && hwnd)
        InvalidateRect(hwnd, nullptr, FALSE);
    return previous;
}

void CQKScrollBar::SetPage(int newPage, bool redraw)
{
    page = newPage;
    Layout();
    if (redraw && hwnd)
        InvalidateRect(hwnd, nullptr, FALSE);
}

// With a client 200 high and arrows of 17, the track runs from 17 to 183, 166 pixels. A page of 20
// in 0 to 100 gives a thumb of 20 * 166 / 100 = 33, and position 40 puts its top at 17 + 40 * 133
// / 80 = 83. Positions above max - page all show at the bottom. A page that is unset or covers the
// range makes the thumb fill the track, which also keeps both divisors above zero.
void CQKScrollBar::Layout()
{
    pos = std::max(pos, min);
    pos = std::min(pos, max);
    RECT c = ClientRect(hwnd);
    upArrow = RECT{c.left + 1, c.top + 1, c.right - 1, c.top + arrowHeight};
    downArrow = RECT{c.left + 1, c.bottom - arrowHeight, c.right - 1, c.bottom - 1};
    int track = downArrow.top - upArrow.bottom;
    int top = upArrow.bottom;
    if (page < 1 || max == min || int64_t(page) >= int64_t(max) - min) {
        thumbHeight = track;
    } else {
        thumbHeight = int(Scale(page, track, int64_t(max) - min));
        // Counted from min, so that a range that does not start at 0 puts
        // its first position at the top of the track.
        int64_t m = std::min(int64_t(pos), int64_t(max) - page) - min;
        top = upArrow.bottom + int(Scale(m, track - thumbHeight, int64_t(max) - page - min));
    }
    MoveThumb(top);
}

// Also used for drag steps, where the thumb moves while pos stays; thumbHeight must already be set
// by Layout. A page area without height becomes an empty rectangle, which PtInRect does not hit.
void CQKScrollBar::MoveThumb(int top)
{
    RECT c = ClientRect(hwnd);
    thumb = RECT{c.left + 1, top, c.right - 1, top + thumbHeight};
    pageUpArea = upArrow.bottom < top ? RECT{c.left + 1, upArrow.bottom, c.right - 1, thumb.top} : RECT{};
    pageDownArea = top + thumbHeight < downArrow.top ? RECT{c.left + 1, thumb.bottom, c.right - 1, downArrow.top} : RECT{};
}

// The parts begin one pixel inside the client, so its border belongs to none. Where a very short
// client makes the arrows overlap, the first in the list wins.
int CQKScrollBar::HitTest(int x, int y) const
{
    POINT point = {x, y};
    const std::pair<const RECT*, int> parts[] = {{&upArrow, PartUpArrow},
                                                 {&downArrow, PartDownArrow},
                                                 {&thumb, PartThumb},
                                                 {&pageUpArea, PartPageUp},
                                                 {&pageDownArea, PartPageDown}};
    for (const auto& [rect, part] : parts)
        if (PtInRect(rect, point))
            return part;
    return PartNone;
}

// Reverses the placing in Layout. With its numbers, a thumb dragged to the bottom has top 150, and
// 80 * 133 / 133 = 80, which is max - page. A thumb that cannot move gives min.
int CQKScrollBar::PositionForThumbTop(int top) const
{
    int track = downArrow.top - upArrow.bottom;
    int free = track - thumbHeight;
    if (free <= 0)
        return min;
    int64_t range = int64_t(max) - min;
    int64_t offset = int64_t(top) - upArrow.bottom;
    int64_t position;
    if (page > 0 && page < range)
        position = min + (range - page) * offset / free;
    else
        position = min + offset * range / free;
    return int(std::clamp<int64_t>(position, min, max));
}

// Posted rather than sent, so the parent acts after the current mouse or timer step is complete.
// The position travels in the high word and has 16 bits.
void CQKScrollBar::Report(int code, int position) const
{
    if (hwnd)
        PostMessageW(GetParent(hwnd), WM_VSCROLL, MAKEWPARAM(code, position), LPARAM(hwnd));
}

void CQKScrollBar::ReportAction(int part) const
{
    // By part: none, the arrows, the thumb (nothing), the page areas.
    static const int codes[] = {-1, SB_LINEUP, SB_LINEDOWN, -1, SB_PAGEUP, SB_PAGEDOWN};
    if (part >= 0 && part < int(std::size(codes)) && codes[part] >= 0)
        Report(codes[part], 0);
}

void CQKScrollBar::OnButtonDown(int x, int y)
{
    // Capture keeps moves and the release coming while the mouse is outside the window.
    SetCapture(hwnd);
    pressedPart = HitTest(x, y);
    // The part pressed is under the mouse, whether or not a move told so.
    partUnderMouse = pressedPart;
    ReportAction(pressedPart);
    if (pressedPart == PartThumb) {
        pressX = x;
        pressY = y;
        thumbTopAtPress = thumb.top;
        // A release without a move reports where the thumb is.
        lastThumbTop = thumb.top;
        // Outside a range that starts at 0 or above, so there the first move reports its position.
        lastReportedPos = -1;
    } else if (pressedPart != PartNone) {
        SetTimer(hwnd, FirstDelayTimer, 250, nullptr);
    }
    lastX = x;
    lastY = y;
    pressed = 1;
    rangePending = 0;
}

void CQKScrollBar::OnMouseMove(int x, int y)
{
    partUnderMouse = HitTest(x, y);
    lastX = x;
    lastY = y;
    if (!pressed || pressedPart != PartThumb)
        return;
    // Keeps the grabbed point under the mouse: a thumb with top 60 taken at y 70 goes to top 85
    // when the mouse is at y 95.
    int top = y + (thumbTopAtPress - pressY);
    top = std::max(top, int(upArrow.bottom));
    top = std::min(top, int(downArrow.top) - thumbHeight);
    int position = PositionForThumbTop(top);
    // Several pixels can map to one position. The parent hears of a new position, while the thumb
    // follows the mouse by the pixel.
    if (position != lastReportedPos) {
        Report(SB_THUMBTRACK, position);
        lastReportedPos = position;
    }
    if (top != lastThumbTop) {
        MoveThumb(top);
        InvalidateRect(hwnd, nullptr, FALSE);
        lastThumbTop = top;
    }
}

void CQKScrollBar::OnButtonUp(int x, int y)
{
    bool wasPressed = pressed != 0;
    // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED at once; with pressed still
    // set, that could end the press a second time.
    pressed = 0;
    if (GetCapture() == hwnd)
        ReleaseCapture();
    if (wasPressed && pressedPart == PartThumb) {
        Report(SB_THUMBPOSITION, PositionForThumbTop(lastThumbTop));
        if (rangePending && pendingMax >= pendingMin) {
            min = pendingMin;
            max = pendingMax;
        }
        rangePending = 0;
        Report(SB_ENDSCROLL, 0);
    }
    // Puts the thumb back at pos, which the drag did not change. The posted SB_THUMBPOSITION is
    // handled later, when SetPos is accepted again.
    Layout();
    InvalidateRect(hwnd, nullptr, FALSE);
    lastX = x;
    lastY = y;
}

// Auto-repeat for arrows and page areas: one further action after 250 ms, then one every 50 ms. A
// release does not stop the timers itself; the next tick finds pressed clear, ends the repeat and
// reports SB_ENDSCROLL.
void CQKScrollBar::OnTimer(UINT_PTR id)
{
    // Hit testing again at each tick stops paging once the thumb has arrived under the mouse.
    bool onPart = HitTest(lastX, lastY) == pressedPart && pressedPart == partUnderMouse;
    if (id == FirstDelayTimer) {
        if (onPart && pressed)
            ReportAction(pressedPart);
        KillTimer(hwnd, FirstDelayTimer);
        if (pressed)
            SetTimer(hwnd, RepeatTimer, 50, nullptr);
        else
            Report(SB_ENDSCROLL, 0);
    } else if (id == RepeatTimer) {
        if (!pressed) {
            KillTimer(hwnd, RepeatTimer);
            Report(SB_ENDSCROLL, 0);
        } else if (onPart) {
            ReportAction(pressedPart);
        }
    }
}

void CQKScrollBar::Draw(HDC dc) const
{
    RECT client = ClientRect(hwnd);
    FramedBox(dc, client, 0x161616, 0x2F2F2F);
    struct Arrow {
        const RECT& rect;
        int part;
        int apexRow;
        int direction;
    };
    // Both glyphs are four rows high: the up arrow covers rows 6 to 9 from its apex down, the down
    // arrow rows 10 to 7 from its apex up. A pressed arrow loses its border and shifts by one
    // pixel.
    const Arrow arrows[] = {{upArrow, PartUpArrow, 6, 1}, {downArrow, PartDownArrow, 10, -1}};
    for (const Arrow& arrow : arrows) {
        bool down = pressed && pressedPart == arrow.part;
        FramedBox(dc, arrow.rect, 0x585858, down ? 0x585858 : 0x2F2F2F);
        int shift = down ? 1 : 0;
        ArrowGlyph(dc, (arrow.rect.left + arrow.rect.right) / 2 + shift, arrow.rect.top + arrow.apexRow + shift,
                   arrow.direction, 0x2F2F2F);
    }
    // A client too short for both arrows gives a negative track and an inverted thumb, which is
    // left out.
    if (thumb.bottom > thumb.top)
        FramedBox(dc, thumb, 0x585858, 0x2F2F2F);
}

int CQKScrollBar::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // The casts keep the sign: with the mouse captured, coordinates left of or above the window
    // are negative.
    int x = short(LOWORD(lParam));
    int y = short(HIWORD(lParam));
    switch (message) {
    case WM_SIZE:
        Layout();
        InvalidateRect(hwnd, nullptr, FALSE);
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(hwnd, &paint);
        if (dc)
            Draw(dc);
        EndPaint(hwnd, &paint);
        return 0;
    }
    case WM_ERASEBKGND:
    // For the hit test 1 is HTCLIENT. A static would otherwise report itself transparent and the
    // mouse messages would go to the window behind it.
    case WM_NCHITTEST:
        *result = 1;
        return 0;
    case WM_TIMER:
        OnTimer(wParam);
        return 1;
    case WM_MOUSEMOVE:
        OnMouseMove(x, y);
        return 1;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // The static's class takes double clicks: a quick second click on
        // an arrow comes as one and is a press all the same.
        OnButtonDown(x, y);
        return 1;
    case WM_LBUTTONUP:
        OnButtonUp(x, y);
        return 1;
    case WM_CAPTURECHANGED:
        // Capture taken by another window ends the press as a release
        // would; otherwise the auto-repeat would run on with no button down.
        if (pressed && HWND(lParam) != hwnd)
            OnButtonUp(lastX, lastY);
        return 1;
    default:
        return 1;
    }
}

void CQKScrollBar::OnAttach()
{
    // The rectangles depend on the client size, which reads as zero before there is a window.
    Layout();
}

// ---- CQKStatic ----

CQKStatic::~CQKStatic()
{
    CQKStatic::OnDetach();
    RestoreWindow();
}

UINT CQKStatic::TextFlags(DWORD style, UINT format)
{
    UINT flags = format | DT_NOPREFIX | DT_WORDBREAK;
    // The type and the ellipsis are values under their masks, not bits:
    // SS_ICON (3) is neither centred nor right, SS_WORDELLIPSIS (0xC000) no
    // path ellipsis.
    DWORD type = style & SS_TYPEMASK;
    DWORD ellipsis = style & SS_ELLIPSISMASK;
    if (type == SS_CENTER)
        flags |= DT_CENTER;
    else if (type == SS_RIGHT)
        flags |= DT_RIGHT;
    // The order of these steps matters: SS_LEFTNOWORDWRAP also clears a word ellipsis set just
    // before, while the path ellipsis is added last and survives.
    if (ellipsis == SS_WORDELLIPSIS)
        flags = (flags & ~0xC000u) | DT_WORD_ELLIPSIS;
    if (type == SS_LEFTNOWORDWRAP)
        flags = (flags & ~0x4C010u) | DT_SINGLELINE;
    if (ellipsis == SS_PATHELLIPSIS)
        flags |= DT_PATH_ELLIPSIS | DT_SINGLELINE;
    return flags;
}

int CQKStatic::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (TrackMouseHover(hwnd, message, tracking, hovering, true))
        return 1;
    switch (message) {
    // DefWindowProcW stores the text without the static's own painting; the repaint then comes
    // from Paint.
    case WM_SETTEXT:
        *result = DefWindowProcW(hwnd, message, wParam, lParam);
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_ERASEBKGND:
        if (!bitmap) {
            RECT client = ClientRect(hwnd);
            FillSolid(HDC(wParam), client, backColour);
        }
        *result = 0;
        return 0;
    case WM_ENABLE:
        // The static's own procedure would paint its plain look at once.
        InvalidateRect(hwnd, nullptr, FALSE);
        *result = 0;
        return 0;
    case STM_SETICON:
        icon = HICON(wParam);
        if (IsWindowVisible(hwnd))
            InvalidateRect(hwnd, nullptr, TRUE);
        return 1;
    default:
        return CQKBmpWnd::WindowProc(message, wParam, lParam, result);
    }
}

void CQKStatic::OnDetach()
{
    CQKBmpWnd::OnDetach();
}

void CQKStatic::Paint(HDC dc)
{
    RECT client = ClientRect(hwnd);
    ClientBuffer buffer(dc, client.right, client.bottom);
    HDC memory = buffer.dc();
    if (!memory)
        return;
    // Without a bitmap the buffer would copy its unset pixels over the
    // background the erase has just filled.
    if (!bitmap)
        FillSolid(memory, client, backColour);
    CQKBmpWnd::Paint(memory);
    wchar_t text[512] = {};
    int length = GetWindowTextW(hwnd, text, 512);
    if (length > 0) {
        // Restoring the state also takes the window's font out of the memory DC before the buffer
        // is destroyed.
        int savedState = SaveDC(memory);
        SetTextColor(memory, IsWindowEnabled(hwnd) ? textColour : disabledTextColour);
        SetBkMode(memory, TRANSPARENT);
        HFONT font = HFONT(SendMessageW(hwnd, WM_GETFONT, 0, 0));
        SelectObject(memory, font ? HGDIOBJ(font) : GetStockObject(DEFAULT_GUI_FONT));
        UINT flags = TextFlags(GetWindowLongW(hwnd, GWL_STYLE), format);
        RECT place = client;
        // DrawText applies vertical placement to single lines only, so wrapped text is measured
        // and placed by hand. Text 26 high in a client of 40 leaves 14: centred it runs from 7 to
        // 33, at the bottom from 14 to 40.
        if (!(flags & 0x4C000) && (flags & (DT_VCENTER | DT_BOTTOM))) {
            RECT measured = client;
            DrawTextW(memory, text, length, &measured, flags | DT_CALCRECT);
            int height = measured.bottom - measured.top;
            int shift = client.bottom - client.top - height;
            if (flags & DT_VCENTER)
                shift /= 2;
            place = RECT{client.left, client.top + shift, client.right, client.top + shift + height};
        }
        DrawTextW(memory, text, length, &place, flags);
        RestoreDC(memory, savedState);
    }
    // Drawn last, so the icon lies over the text.
    if (icon)
        DrawIcon(memory, 0, 0, icon);
    buffer.CopyTo(dc);
}

// ---- CColorEdit ----

CColorEdit::~CColorEdit()
{
    RestoreWindow();
}

// Stores the flag first, because the WM_NCCALCSIZE handler reads it. Shrinking the window by a
// pixel and restoring it makes Windows send that message; setting an unchanged size would not.
void CColorEdit::SetNoFrame(bool flag)
{
    noFrame = flag ? 1 : 0;
    RECT window;
    if (!hwnd || !GetWindowRect(hwnd, &window))
        return;
    int width = window.right - window.left;
    int height = window.bottom - window.top;
    SetWindowPos(hwnd, nullptr, 0, 0, width - 1, height - 1, SWP_NOZORDER | SWP_NOMOVE);
    SetWindowPos(hwnd, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOMOVE);
}

int CColorEdit::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    switch (message) {
    case WM_NCCALCSIZE:
        if (noFrame) {
            // Both forms begin with the window's new rectangle.
            auto* rect = reinterpret_cast<RECT*>(lParam);
            // Taken before the default call, which overwrites the rectangle in place.
            int width = rect->right - rect->left;
            int height = rect->bottom - rect->top;
            *result = DefWindowProcW(hwnd, message, wParam, lParam);
            rect->right = rect->left + width;
            rect->bottom = rect->top + height;
            return 0;
        }
        return 1;
    // Swallowed whatever noFrame says, so the default frame painting and tracking do not run.
    case WM_NCPAINT:
    case WM_NCMOUSEMOVE:
    case WM_NCLBUTTONDOWN:
    case WM_PRINTCLIENT:
        *result = 0;
        return 0;
    default:
        return 1;
    }
}

}  // namespace Vardmoor
