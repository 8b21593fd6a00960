/*
 * Attaches C++ objects to existing Win32 windows and draws those windows from bitmaps.
 * SubclassWindow stores the object in the window's user data and puts SkinWindowProc in front of
 * the old procedure; each message then goes to the object's WindowProc, whose return value decides
 * who finishes it. Detaching runs OnDetach first, to release what the object holds, and then
 * RestoreWindow puts the window back. A plain window paints one bitmap, a button picks one of four
 * images by state, and a dialog adds a caption, an icon and its own caption buttons. Button
 * drawing takes a detour: the parent's WM_DRAWITEM has to be handed back to the control through
 * ReflectDrawItem.
 */
#include "Win32/SkinWindows.h"

#include <algorithm>
#include <cstdlib>

#include "Win32/MainWindow.h"

namespace Vardmoor {

// Gives 0 by 0 for a null or unreadable bitmap, so callers that compute a width from it end up
// with nothing to draw instead of an error.
SIZE BitmapSize(HBITMAP bitmap)
{
    BITMAP info = {};
    if (!bitmap || !GetObjectW(bitmap, sizeof(info), &info))
        return SIZE{0, 0};
    return SIZE{info.bmWidth, std::abs(info.bmHeight)};
}

namespace {

// Creates the memory DC on first use and keeps it in the pair, so several draws share one. Whoever
// made the DCPair must call DeleteDC on it when it is not null.
HDC MemoryDC(DCPair& dcs)
{
    if (!dcs.memory)
        dcs.memory = CreateCompatibleDC(dcs.target);
    return dcs.memory;
}

// Nulls the caller's own variable, so a second call does nothing. The detach code relies on this
// because it can run more than once for one object.
template <typename Handle>
void DeleteOnce(Handle& handle)
{
    if (handle)
        DeleteObject(handle);
    handle = nullptr;
}

// Clears the four slots, deleting each image once (a set may repeat one),
// except an image still among kept.
void DeleteImages(HBITMAP* images, const HBITMAP* kept = nullptr)
{
    for (int i = 0; i < 4; ++i) {
        HBITMAP image = images[i];
        images[i] = nullptr;
        // An image is deleted at its last appearance only. For the set A, A, B, null, slot 0 skips
        // A because slot 1 still holds it, slot 1 deletes A, slot 2 deletes B, and the null slot
        // is skipped.
        bool keep = !image;
        for (int j = i + 1; j < 4; ++j)
            keep = keep || images[j] == image;
        for (int j = 0; kept && j < 4; ++j)
            keep = keep || kept[j] == image;
        if (!keep)
            DeleteObject(image);
    }
}

// The point of a mouse message, in client coordinates (signed: windowsx.h
// would also define SubclassWindow).
POINT PointOf(LPARAM lParam)
{
    // The cast to short keeps negative coordinates: a low word of 0xFFFF becomes -1, not 65535.
    return POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
}

// A region given to SetWindowRgn belongs to the system from then on (Wine
// frees it at once): the field only remembers what the window was given, and
// a region is deleted here only when the window refused it.
void GiveRegion(HWND window, HRGN newRegion, HRGN& field)
{
    field = nullptr;
    if (!newRegion)
        return;
    if (SetWindowRgn(window, newRegion, FALSE))
        field = newRegion;
    else
        DeleteObject(newRegion);
}

}  // namespace

// The object's WindowProc answers with a code: 0 means handled and result is the reply, above 0
// passes the message to the procedure that was there before, below 0 goes straight to
// DefWindowProcW.
LRESULT CALLBACK SkinWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // User data is empty once RestoreWindow has cleared it under another subclass; messages that
    // still arrive here then get default handling.
    CQKCustomWnd* object = reinterpret_cast<CQKCustomWnd*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!object)
        return DefWindowProcW(window, message, wParam, lParam);
    // Taken before the object runs: it may detach, or die, inside.
    const WNDPROC previous = object->previousWindowProc;
    LRESULT result = 0;
    const int rc = object->WindowProc(message, wParam, lParam, &result);
    if (rc > 0) {
        result = previous ? CallWindowProcW(previous, window, message, wParam, lParam)
                          : DefWindowProcW(window, message, wParam, lParam);
    } else if (rc < 0) {
        result = DefWindowProcW(window, message, wParam, lParam);
    }
    // A window destroyed while attached detaches its object, which would
    // otherwise keep a handle the system may give to another window.
    if (message == WM_NCDESTROY &&
        reinterpret_cast<CQKCustomWnd*>(GetWindowLongPtrW(window, GWLP_USERDATA)) == object && object->hwnd == window)
        object->UnsubclassWindow();
    return result;
}

// Sends a WM_DRAWITEM received by the parent back to the button that caused it. The send is
// synchronous, so the item pointer stays valid while the button draws. The return value is the
// button's own answer, TRUE once it has drawn; 0 means nothing was reflected or drawn.
LRESULT ReflectDrawItem(HWND parent, WPARAM wParam, const DRAWITEMSTRUCT* item)
{
    // A zero wParam marks a menu item, which has no control window to send to.
    if (!wParam || !item || item->CtlType != ODT_BUTTON)
        return 0;
    HWND control = GetDlgItem(parent, static_cast<int>(item->CtlID));
    if (!control)
        return 0;
    return SendMessageW(control, WM_SKIN_DRAWITEM, item->CtlID, reinterpret_cast<LPARAM>(item));
}

// Note the order: height comes before width. Either may be -1, meaning the rest of the bitmap from
// the source point, so a bitmap 100 wide with sourceX 30 draws 70 pixels. Pixels of the key colour
// are left out.
void DrawTransparentBitmap(int height, int width, DCPair& dcs, HBITMAP bitmap, int destX, int destY, COLORREF key,
                           int sourceX, int sourceY)
{
    if (!bitmap)
        return;
    HDC memory = MemoryDC(dcs);
    if (!memory)
        return;
    HGDIOBJ previous = SelectObject(memory, bitmap);
    if (!previous)
        return;
    const SIZE size = BitmapSize(bitmap);
    if (width == -1)
        width = size.cx - sourceX;
    if (height == -1)
        height = size.cy - sourceY;
    // The key is read from the bitmap's top left pixel, not from the source point, so it stays the
    // same whichever part is drawn.
    if (key == SkinKeyFromImage)
        key = GetPixel(memory, 0, 0);
    if (width > 0 && height > 0)
        TransparentBlt(dcs.target, destX, destY, width, height, memory, sourceX, sourceY, width, height, key);
    // Takes the bitmap out of the shared DC again: a bitmap can be selected into only one DC at a
    // time and cannot be deleted while selected.
    SelectObject(memory, previous);
}

// CLR_INVALID stands for every failure, including a point outside the bitmap, for which GetPixel
// itself returns it.
COLORREF GetBitmapPixel(DCPair& dcs, HBITMAP bitmap, int x, int y)
{
    if (!bitmap)
        return CLR_INVALID;
    HDC memory = MemoryDC(dcs);
    if (!memory)
        return CLR_INVALID;
    HGDIOBJ previous = SelectObject(memory, bitmap);
    if (!previous)
        return CLR_INVALID;
    const COLORREF pixel = GetPixel(memory, x, y);
    SelectObject(memory, previous);
    return pixel;
}

// Keeps the caller's two flags in step with the mouse and repaints only when hovering changes.
// Returns true for the three messages it knows, false for others.
bool TrackMouseHover(HWND window, UINT message, int& tracking, int& hovering, bool erase)
{
    switch (message) {
    case WM_MOUSEMOVE:
        if (!tracking) {
            // A request ends once the mouse leaves, so tracking is cleared on WM_MOUSELEAVE and
            // the next move asks again. The last value is the hover time in milliseconds, which
            // makes the hover picture appear almost at once. If the call fails, tracking stays 0
            // and the next move retries.
            TRACKMOUSEEVENT track = {sizeof(track), TME_HOVER | TME_LEAVE, window, 1};
            tracking = TrackMouseEvent(&track) ? 1 : 0;
        }
        return true;
    case WM_MOUSEHOVER:
        if (!hovering) {
            hovering = 1;
            InvalidateRect(window, nullptr, erase);
        }
        return true;
    case WM_MOUSELEAVE:
        tracking = 0;
        if (hovering) {
            hovering = 0;
            InvalidateRect(window, nullptr, erase);
        }
        return true;
    }
    return false;
}

// ---- CQKCustomWnd

CQKCustomWnd::~CQKCustomWnd()
{
    // Every destructor in the hierarchy detaches and restores for itself, while its own members
    // still exist; otherwise a message could reach a half-destroyed object. The base destructors
    // then repeat the calls, which find cleared fields and a null hwnd.
    CQKCustomWnd::OnDetach();
    RestoreWindow();
}

void CQKCustomWnd::OnAttach() {}

void CQKCustomWnd::OnDetach() {}

// Attaches to a window, first leaving any earlier one. With a null window or one already skinned,
// the object ends up detached and OnAttach does not run.
void CQKCustomWnd::SubclassWindow(HWND window)
{
    if (hwnd)
        UnsubclassWindow();
    // A window that already runs SkinWindowProc belongs to another object:
    // chaining to it would call SkinWindowProc again with this object.
    if (!window ||
        reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC)) == SkinWindowProc)
        return;
    hwnd = window;
    // User data goes in before the procedure, so SkinWindowProc finds the object from its very
    // first message.
    previousUserData = SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    previousWindowProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SkinWindowProc)));
    OnAttach();
}

// OnDetach comes first because it may still need hwnd, which RestoreWindow clears. It runs even
// when no window is attached, so owned images are released then too.
void CQKCustomWnd::UnsubclassWindow()
{
    OnDetach();
    RestoreWindow();
}

// Undoes SubclassWindow and can be called repeatedly. The old procedure is put back only while
// ours is still the outermost one; otherwise writing it would cut out whatever was installed on
// top.
void CQKCustomWnd::RestoreWindow()
{
    if (!hwnd)
        return;
    if (IsWindow(hwnd)) {
        if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC)) == SkinWindowProc) {
            SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previousWindowProc));
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, previousUserData);
        } else if (reinterpret_cast<CQKCustomWnd*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) == this) {
            // A procedure put on top of ours still calls it: it must find
            // no object rather than this one, soon gone.
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        }
    }
    hwnd = nullptr;
    previousWindowProc = nullptr;
    previousUserData = 0;
}

// Removal is applied last, so a bit named in both remove and add ends up cleared.
void CQKCustomWnd::ModifyStyle(DWORD remove, DWORD add, bool frameChanged)
{
    if (!hwnd)
        return;
    const DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    SetWindowLongW(hwnd, GWL_STYLE, static_cast<LONG>((style | add) & ~remove));
    // Windows caches frame metrics, so a style change that affects the frame shows only after
    // SWP_FRAMECHANGED.
    if (frameChanged)
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
}

// ---- CQKBmpWnd

CQKBmpWnd::~CQKBmpWnd()
{
    CQKBmpWnd::OnDetach();
    RestoreWindow();
}

// Paints on WM_PAINT and returns 1 for everything else, which sends it on to the previous
// procedure. The derived classes end here for messages they do not finish themselves.
int CQKBmpWnd::WindowProc(UINT message, WPARAM, LPARAM, LRESULT*)
{
    if (message != WM_PAINT)
        return 1;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    if (dc)
        Paint(dc);
    // EndPaint must follow even when nothing was drawn: the BeginPaint pair is what validates the
    // window, and without it WM_PAINT would keep coming.
    EndPaint(hwnd, &paint);
    return 0;
}

void CQKBmpWnd::OnDetach()
{
    if (ownsBitmap)
        DeleteOnce(bitmap);
    ownsBitmap = 0;
}

void CQKBmpWnd::Paint(HDC dc)
{
    if (!bitmap)
        return;
    const SIZE size = BitmapSize(bitmap);
    RECT client = {};
    GetClientRect(hwnd, &client);
    // Limits the copy to the smaller of bitmap and client area. With a bitmap 400 wide, sourceX 50
    // and a client width of 300, the choice is between 350 and 300, so 300 is drawn.
    const int width = std::min<int>(size.cx - sourceX, client.right - client.left);
    const int height = std::min<int>(size.cy - sourceY, client.bottom - client.top);
    DCPair dcs{dc, nullptr};
    DrawTransparentBitmap(height, width, dcs, bitmap, client.left, client.top, SkinKeyFromImage, sourceX, sourceY);
    if (dcs.memory)
        DeleteDC(dcs.memory);
}

void CQKBmpWnd::SizeToBitmap()
{
    if (!bitmap || !hwnd)
        return;
    const SIZE size = BitmapSize(bitmap);
    SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
    InvalidateRect(hwnd, nullptr, TRUE);
}

// An owned bitmap is deleted unless the same handle is given again. The ownership flag drops to 0
// in either case, so the object does not delete the new bitmap unless the flag is set afterwards.
// Nothing is repainted here.
void CQKBmpWnd::SetBitmap(HBITMAP newBitmap, int x, int y)
{
    if (ownsBitmap && bitmap != newBitmap)
        DeleteOnce(bitmap);
    bitmap = newBitmap;
    ownsBitmap = 0;
    sourceX = x;
    sourceY = y;
}

// ---- CQKBmpButton

CQKBmpButton::~CQKBmpButton()
{
    CQKBmpButton::OnDetach();
    RestoreWindow();
}

int CQKBmpButton::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    switch (message) {
    case WM_SIZE:
        // The region is cut from the window's size, so it has to be rebuilt whenever that changes.
        BuildRegion();
        return 0;
    case WM_ERASEBKGND:
        *result = 0;
        return 0;
    case WM_PAINT:
        // The button's own procedure sends WM_DRAWITEM, which comes back.
        return 1;
    case WM_MOUSEMOVE:
    case WM_MOUSEHOVER:
    case WM_MOUSELEAVE:
        // Returns 1 afterwards so the button's own procedure still sees the mouse and can track
        // its pressed state.
        TrackMouseHover(hwnd, message, tracking, hovering, false);
        return 1;
    case WM_SKIN_DRAWITEM:
        // When Draw declines, for want of a normal image for example, the message falls through to
        // the base and on to the previous procedure.
        if (Draw(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam))) {
            *result = TRUE;
            return 0;
        }
        break;
    }
    return CQKBmpWnd::WindowProc(message, wParam, lParam, result);
}

void CQKBmpButton::OnAttach()
{
    // An owner-drawn button asks its parent to draw it through WM_DRAWITEM, which is what starts
    // the route to Draw.
    ModifyStyle(0, BS_OWNERDRAW, false);
}

void CQKBmpButton::OnDetach()
{
    if (ownsImages)
        DeleteImages(images);
    ownsImages = 0;
    region = nullptr;  // the window's own (GiveRegion)
    tracking = 0;
    hovering = 0;
    CQKBmpWnd::OnDetach();
}

void CQKBmpButton::SizeToBitmap()
{
    if (!hwnd)
        return;
    if (images[0]) {
        const SIZE size = BitmapSize(images[0]);
        SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
    }
    BuildRegion();
}

// Replaces the whole set. Owned images that appear in the new set survive: going from A, B, C, D
// to A, X, C, D deletes only B. Afterwards the set counts as not owned. The point x, y is where
// Draw reads the key colour when key is SkinKeyFromImage.
void CQKBmpButton::SetImages(HBITMAP normal, HBITMAP over, HBITMAP down, HBITMAP disabled, COLORREF key, int x,
                             int y)
{
    const HBITMAP given[4] = {normal, over, down, disabled};
    if (ownsImages)
        DeleteImages(images, given);
    for (int i = 0; i < 4; ++i)
        images[i] = given[i];
    ownsImages = 0;
    keyColour = key;
    keyPixelX = x;
    keyPixelY = y;
}

void CQKBmpButton::SetCornerCut(int cut)
{
    cornerCut = cut;
    BuildRegion();
}

// Cuts the four corners off the window by cornerCut pixels. A cut of zero or less gives the window
// its full rectangle back, but only if a region had been set.
void CQKBmpButton::BuildRegion()
{
    if (!hwnd)
        return;
    const int c = cornerCut;
    if (c <= 0) {
        if (region)
            SetWindowRgn(hwnd, nullptr, FALSE);
        region = nullptr;
        return;
    }
    RECT rect = {};
    GetWindowRect(hwnd, &rect);
    const int w = rect.right - rect.left;
    const int h = rect.bottom - rect.top;
    // Clockwise from the left edge. For a window of 100 by 30 with a cut of 4: (0,4), (4,0),
    // (96,0), (100,4), (100,25), (96,29), (4,29), (0,25).
    const POINT points[8] = {{0, c}, {c, 0}, {w - c, 0}, {w, c}, {w, h - c - 1}, {w - c, h - 1}, {c, h - 1}, {0, h - c - 1}};
    GiveRegion(hwnd, CreatePolygonRgn(points, 8, WINDING), region);
}

bool CQKBmpButton::Draw(const DRAWITEMSTRUCT* item)
{
    if (!item || !images[0] || !hwnd)
        return false;
    HDC windowDC = GetWindowDC(hwnd);
    if (!windowDC)
        return false;
    HBITMAP image = images[0];
    // Disabled wins over pressed, and pressed over hovering. There is no fallback to the normal
    // image, so a state without a picture of its own needs the normal one repeated in its slot.
    if (item->itemState & ODS_DISABLED)
        image = images[3];
    else if (item->itemState & ODS_SELECTED)
        image = images[2];
    else if (hovering)
        image = images[1];
    DCPair dcs{windowDC, nullptr};
    // The background piece goes down first, taken from sourceX, sourceY, so it shows through the
    // key-coloured parts of the button image.
    if (bitmap)
        DrawTransparentBitmap(-1, -1, dcs, bitmap, 0, 0, SkinKeyFromImage, sourceX, sourceY);
    COLORREF key = keyColour;
    if (key == SkinKeyFromImage) {
        key = GetBitmapPixel(dcs, image, keyPixelX, keyPixelY);
        if (key == SkinKeyFromImage)
            key = GetBitmapPixel(dcs, image, 0, 0);
    }
    DrawTransparentBitmap(-1, -1, dcs, image, 0, 0, key, 0, 0);
    ReleaseDC(hwnd, windowDC);
    if (dcs.memory)
        DeleteDC(dcs.memory);
    return true;
}

// ---- CQKBmpDlg

namespace {
// The caption is drawn inside this rectangle, and InvalidateCaption repaints the same one, so a
// text area moved outside it would not refresh when the title changes.
constexpr RECT CaptionTextArea = {10, 5, 280, 27};
// 16 by 16 pixels, matching the size given to DrawIconEx; a double click inside it closes the
// window.
constexpr RECT IconArea = {8, 8, 24, 24};
}  // namespace

CQKBmpDlg::~CQKBmpDlg()
{
    CQKBmpDlg::OnDetach();
    RestoreWindow();
}

int CQKBmpDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    switch (message) {
    case WM_DESTROY:
        DestroyCaptionButtons();
        break;
    case WM_SIZE:
        if (bitmap)
            BuildRegion();
        PlaceCaptionButtons();
        break;
    case WM_SETTEXT:
        // Stores the new title at once; the break then still passes the message on to the previous
        // procedure.
        DefWindowProcW(hwnd, message, wParam, lParam);
        InvalidateCaption();
        break;
    case WM_COMMAND:
        // Clicks only: an owner-drawn button also reports double clicks.
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == SkinCloseButtonId)
            SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        else if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == SkinMinimizeButtonId)
            SendMessageW(hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        break;
    case WM_LBUTTONDOWN: {
        RECT band = {};
        GetClientRect(hwnd, &band);
        band.bottom = band.top + SkinCaptionHeight;
        POINT point = PointOf(lParam);
        if (PtInRect(&band, point) && !IsZoomed(hwnd)) {
            // The caption's button-down carries screen coordinates.
            ClientToScreen(hwnd, &point);
            // Pretends the click landed on a real title bar, so the system starts its own window
            // move. Returning 0 keeps the original click from the previous procedure. A maximized
            // window is not dragged.
            PostMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
            return 0;
        }
        return 1;
    }
    case WM_LBUTTONDBLCLK: {
        POINT point = PointOf(lParam);
        if (icon && PtInRect(&IconArea, point))
            SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        break;
    }
    }
    return CQKBmpWnd::WindowProc(message, wParam, lParam, result);
}

// Caption buttons are created here for the bits already set in captionButtons, so
// SetCaptionButtonImages has to be called before the window is attached.
void CQKBmpDlg::OnAttach()
{
    SizeToBitmap();
    CreateCaptionButtons();
    PlaceCaptionButtons();
    LOGFONTW font = {};
    if (!captionFont && GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(font), &font)) {
        HDC screen = GetDC(nullptr);
        const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
        if (screen)
            ReleaseDC(nullptr, screen);
        // One point larger than the GUI font, as a character height.
        font.lfHeight = -MulDiv(1 - MulDiv(font.lfHeight, 72, dpi), dpi, 72);
        font.lfWeight = 900;
        captionFont = CreateFontIndirectW(&font);
    }
}

void CQKBmpDlg::OnDetach()
{
    // The dialog owns its icon: detaching destroys it, so the handle must not be shared with
    // anything that outlives the dialog.
    if (icon)
        DestroyIcon(icon);
    icon = nullptr;
    DeleteOnce(captionFont);
    DestroyCaptionButtons();
    region = nullptr;  // the window's own (GiveRegion)
    CQKBmpWnd::OnDetach();
}

// Composes background, icon and title in an off-screen bitmap and copies it over in one step,
// which avoids flicker. If the buffer cannot be made, nothing is drawn.
void CQKBmpDlg::Paint(HDC dc)
{
    RECT client = {};
    GetClientRect(hwnd, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    if (width <= 0 || height <= 0)
        return;
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP buffer = memory ? CreateCompatibleBitmap(dc, width, height) : nullptr;
    if (!buffer) {
        if (memory)
            DeleteDC(memory);
        return;
    }
    HGDIOBJ previous = SelectObject(memory, buffer);
    RECT all = {0, 0, width, height};
    HBRUSH key = CreateSolidBrush(SkinKeyMagenta);
    // Whatever is not painted over stays magenta, and the final TransparentBlt skips that colour,
    // leaving the window's existing pixels there.
    FillRect(memory, &all, key);
    DeleteObject(key);
    CQKBmpWnd::Paint(memory);
    if (icon)
        DrawIconEx(memory, IconArea.left, IconArea.top, icon, 16, 16, 0, nullptr, DI_IMAGE);
    wchar_t text[79] = {};
    GetWindowTextW(hwnd, text, 79);
    // With an icon the text starts at 30, clear of the icon's right edge at 24; without one it
    // starts at 10 and stops at 260.
    RECT textRect = CaptionTextArea;
    if (!icon)
        textRect.right = 260;
    else
        textRect.left = 30;
    // Saved after the buffer was selected, so RestoreDC drops the font and text settings but
    // leaves the buffer in place for the copy.
    const int saved = SaveDC(memory);
    SelectObject(memory, captionFont ? static_cast<HGDIOBJ>(captionFont) : GetStockObject(SYSTEM_FONT));
    SetTextColor(memory, 0xFFFFFF);
    SetBkMode(memory, TRANSPARENT);
    DrawTextW(memory, text, -1, &textRect, DT_VCENTER | DT_SINGLELINE);
    RestoreDC(memory, saved);
    TransparentBlt(dc, client.left, client.top, width, height, memory, 0, 0, width, height, SkinKeyMagenta);
    // The buffer must leave the DC before DeleteObject can free it.
    SelectObject(memory, previous);
    DeleteObject(buffer);
    DeleteDC(memory);
}

// which is 1 for close or 2 for minimize, the same bits as in CaptionButtonSlot; other values, 3
// included, are ignored. A button that already exists keeps the handles it was created with.
void CQKBmpDlg::SetCaptionButtonImages(int which, HBITMAP normal, HBITMAP over, HBITMAP down, HBITMAP disabled)
{
    HBITMAP* images = which == 1 ? closeImages : which == 2 ? minimizeImages : nullptr;
    if (!images)
        return;
    images[0] = normal;
    images[1] = over;
    images[2] = down;
    images[3] = disabled;
    captionButtons |= which;
    ownsCaptionImages = 0;
}

void CQKBmpDlg::InvalidateCaption()
{
    if (hwnd)
        InvalidateRect(hwnd, &CaptionTextArea, FALSE);
}

// Rounds the two top corners and leaves the bottom square. The size comes from the bitmap, not
// from the window. For a width of 300 the straight top edge runs from x 5 to 294, and the right
// side starts at (300,5).
void CQKBmpDlg::BuildRegion()
{
    if (!hwnd)
        return;
    const SIZE size = BitmapSize(bitmap);
    const int w = size.cx;
    const int h = size.cy;
    const POINT points[17] = {{0, 5},     {1, 4},     {1, 3},     {2, 2},     {3, 1},     {4, 1},
                              {5, 0},     {w - 6, 0}, {w - 5, 1}, {w - 4, 1}, {w - 3, 2}, {w - 1, 3},
                              {w - 1, 4}, {w, 5},     {w, h},     {0, h},     {0, 5}};
    GiveRegion(hwnd, CreatePolygonRgn(points, 17, WINDING), region);
}

namespace {
struct CaptionButtonSlot {
    int bit;
    int id;
    const wchar_t* text;
};
constexpr CaptionButtonSlot CloseSlot = {1, SkinCloseButtonId, L"Close"};
constexpr CaptionButtonSlot MinimizeSlot = {2, SkinMinimizeButtonId, L"Minimize"};
}  // namespace

// Makes each wanted button that does not exist yet, so calling it again is harmless. The local
// table holds references to the members, so one loop serves both buttons and writes straight into
// them.
void CQKBmpDlg::CreateCaptionButtons()
{
    if (!hwnd)
        return;
    HINSTANCE instance = GetProgramInstance() ? GetProgramInstance() : GetModuleHandleW(nullptr);
    struct {
        const CaptionButtonSlot& slot;
        HWND& window;
        CQKBmpButton& button;
        HBITMAP* images;
    } buttons[2] = {{CloseSlot, closeButtonWindow, closeButton, closeImages},
                    {MinimizeSlot, minimizeButtonWindow, minimizeButton, minimizeImages}};
    for (auto& b : buttons) {
        if (!(captionButtons & b.slot.bit) || b.window)
            continue;
        HWND window = CreateWindowExW(0, L"BUTTON", b.slot.text, WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 0, 0, 0, 0,
                                      hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(b.slot.id)), instance,
                                      nullptr);
        if (!window)
            continue;
        b.window = window;
        // SetImages leaves the button without ownership; the handles stay the dialog's to delete,
        // in DestroyCaptionButtons.
        b.button.SetImages(b.images[0], b.images[1], b.images[2], b.images[3], SkinKeyMagenta, 0, 0);
        b.button.SubclassWindow(window);
        // The window was created with zero size, so it takes its size from the normal image here;
        // PlaceCaptionButtons only moves it.
        b.button.SizeToBitmap();
    }
}

// Keeps the buttons at a fixed distance from the right edge. In a client area 400 wide, close sits
// at x 373 and minimize at 350.
void CQKBmpDlg::PlaceCaptionButtons()
{
    if (!hwnd)
        return;
    RECT client = {};
    GetClientRect(hwnd, &client);
    const UINT flags = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE;
    if (closeButtonWindow)
        SetWindowPos(closeButtonWindow, nullptr, client.right - 27, client.top + 4, 0, 0, flags);
    if (minimizeButtonWindow)
        SetWindowPos(minimizeButtonWindow, nullptr, client.right - 50, client.top + 4, 0, 0, flags);
}

// Runs on WM_DESTROY and again on detach; the second pass finds null windows and a cleared
// ownership flag.
void CQKBmpDlg::DestroyCaptionButtons()
{
    struct {
        HWND& window;
        CQKBmpButton& button;
    } buttons[2] = {{closeButtonWindow, closeButton}, {minimizeButtonWindow, minimizeButton}};
    for (auto& b : buttons) {
        // Detaching first gives the button its own procedure back, so its destruction no longer
        // passes through our object.
        b.button.UnsubclassWindow();
        if (b.window && IsWindow(b.window))
            DestroyWindow(b.window);
        b.window = nullptr;
    }
    // Owned images go last, once no button can draw with them any more.
    if (ownsCaptionImages) {
        DeleteImages(closeImages);
        DeleteImages(minimizeImages);
        ownsCaptionImages = 0;
    }
}

}  // namespace Vardmoor
