// The skin's window classes: an object attached to a window that a dialog
// resource made takes over its procedure and draws it from bitmaps.
//
// Attaching (CQKCustomWnd::SubclassWindow) stores the object in the window's
// GWL_USERDATA and puts SkinWindowProc in GWL_WNDPROC; SkinWindowProc hands
// every message to the object's WindowProc, whose answer says where it goes
// next. Detaching puts both values back. Every class's destructor runs its
// own detach step and then the restore, so an object may die attached.
//
// The images come from the dialog's CSkinResMng and stay its own: the
// classes delete a bitmap only where an owns-flag says so, and the flags are
// 0 in this program. A null image is drawn as nothing.
//
// Everything here runs on the user-interface thread that owns the windows.
#pragma once
#include <windows.h>

namespace Vardmoor {

// A button's own WM_DRAWITEM, which its parent sends back to it
// (ReflectDrawItem): wParam the control id, lParam the DRAWITEMSTRUCT.
constexpr UINT WM_SKIN_DRAWITEM = 0x83E8;  // WM_APP + 1000

// As a key: take the key from the image's own pixel. Pure yellow (0x0000FFFF
// as a COLORREF, which is 0x00BBGGRR) can therefore never be a key itself.
constexpr COLORREF SkinKeyFromImage = 0xFFFF;
// The key of the caption buttons and of the frame's own buffer: magenta.
constexpr COLORREF SkinKeyMagenta = 0xFF00FF;

// The ids of the caption buttons, whose WM_COMMAND the frame turns into
// SC_CLOSE and SC_MINIMIZE.
constexpr int SkinCloseButtonId = 255;
constexpr int SkinMinimizeButtonId = 254;

// The height of the frame's drag band and caption, in client pixels.
constexpr int SkinCaptionHeight = 27;

// A target DC and a memory DC made compatible with it on first need. The
// pair's owner deletes the memory DC with DeleteDC.
struct DCPair {
    HDC target = nullptr;
    HDC memory = nullptr;
};

// The one procedure of every attached window. A window whose GWL_USERDATA
// holds no object gets DefWindowProcW.
LRESULT CALLBACK SkinWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// In a parent's WM_DRAWITEM: an owner-drawn button's item goes back to the
// button as WM_SKIN_DRAWITEM, and the button's answer is returned. 0 for
// anything else (wParam 0, not ODT_BUTTON, no such control).
LRESULT ReflectDrawItem(HWND parent, WPARAM wParam, const DRAWITEMSTRUCT* item);

// Draws the bitmap's part from (sourceX, sourceY), width x height, at
// (destX, destY) of the pair's target, leaving the key colour out. A width or
// height of -1 is the bitmap's size less the source offset; a key of
// SkinKeyFromImage is the bitmap's pixel at (0,0). The memory DC's previous
// selection is restored, since a bitmap fits in one DC at a time and the
// skin's bitmaps are shared. A null bitmap draws nothing.
void DrawTransparentBitmap(int height, int width, DCPair& dcs, HBITMAP bitmap, int destX, int destY, COLORREF key,
                           int sourceX, int sourceY);
// The bitmap's pixel (CLR_INVALID outside it or for a null bitmap), with
// the memory DC's selection restored after.
COLORREF GetBitmapPixel(DCPair& dcs, HBITMAP bitmap, int x, int y);
// The bitmap's width and height; 0 x 0 for a null or unreadable one.
SIZE BitmapSize(HBITMAP bitmap);

// The hover tracking of the image button, which the skinned static shares:
// WM_MOUSEMOVE asks for hover and leave (1 ms) when no request is
// outstanding; WM_MOUSEHOVER and WM_MOUSELEAVE set the flag and redraw the
// window when it changes, erasing with erase. True for these three
// messages, which the caller then passes on.
bool TrackMouseHover(HWND window, UINT message, int& tracking, int& hovering, bool erase);

class CQKCustomWnd {
public:
    CQKCustomWnd() = default;
    virtual ~CQKCustomWnd();
    CQKCustomWnd(const CQKCustomWnd&) = delete;
    CQKCustomWnd& operator=(const CQKCustomWnd&) = delete;

    // Returns where the message goes: > 0 the previous procedure, < 0
    // DefWindowProcW, 0 handled, SkinWindowProc then returning *result
    // (0 unless set).
    virtual int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
    // Run once attached, and before the restore on detaching; the base
    // steps do nothing. A detach step may run twice (detach, then the
    // destructor): it releases each handle once and clears it.
    virtual void OnAttach();
    virtual void OnDetach();

    // Stores the window's procedure and user data, puts in SkinWindowProc and
    // this object, then OnAttach. One window at a time: an attached object
    // is detached first.
    void SubclassWindow(HWND window);
    // OnDetach, then, when attached, the stored procedure and user data go
    // back, but only to a window that still is one and still runs
    // SkinWindowProc (a procedure put on top of ours keeps calling it, and
    // then finds no object: DefWindowProcW). hwnd is null after.
    void UnsubclassWindow();
    // GWL_STYLE becomes (style | add) & ~remove; frameChanged makes the
    // system recompute the frame.
    void ModifyStyle(DWORD remove, DWORD add, bool frameChanged);

    HWND hwnd = nullptr;  // the attached window; null when detached

protected:
    // The restore of UnsubclassWindow without OnDetach: each destructor
    // runs its own class's detach step and then this.
    void RestoreWindow();

    LONG_PTR previousUserData = 0;
    WNDPROC previousWindowProc = nullptr;

    friend LRESULT CALLBACK SkinWindowProc(HWND, UINT, WPARAM, LPARAM);
};

// A window painted from a bitmap: its client area shows the bitmap from
// (sourceX, sourceY), the colour of the bitmap's top-left pixel left out.
class CQKBmpWnd : public CQKCustomWnd {
public:
    CQKBmpWnd() = default;
    ~CQKBmpWnd() override;

    // WM_PAINT paints through Paint; everything else is passed on.
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    // Deletes the bitmap when owned.
    void OnDetach() override;
    virtual void Paint(HDC dc);
    // The window takes the bitmap's size (position and z-order kept) and is
    // redrawn with erase. Nothing without a bitmap.
    virtual void SizeToBitmap();

    // Deletes an owned previous bitmap; the new one is not owned.
    void SetBitmap(HBITMAP bitmap, int sourceX, int sourceY);

protected:
    int ownsBitmap = 0;
    HBITMAP bitmap = nullptr;
    int sourceX = 0;  // where in the bitmap the client area begins
    int sourceY = 0;
};

// The four-state image button (normal, over, down, disabled) with hover
// tracking, drawn when its parent reflects WM_DRAWITEM to it, and shaped as
// an octagon when cornerCut is set. Attaching makes it owner-drawn.
class CQKBmpButton : public CQKBmpWnd {
public:
    CQKBmpButton() = default;
    ~CQKBmpButton() override;

    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;
    // Deletes the images and the own bitmap where owned. The region stays
    // the window's: a region given to SetWindowRgn is the system's to free.
    void OnDetach() override;
    // The window takes the normal image's size, then the region is rebuilt.
    void SizeToBitmap() override;

    // Deletes owned previous images; the new ones are not owned. A key of
    // SkinKeyFromImage reads the key from the drawn image at (keyPixelX,
    // keyPixelY), else at (0,0) when that pixel is itself 0xFFFF.
    void SetImages(HBITMAP normal, HBITMAP over, HBITMAP down, HBITMAP disabled, COLORREF keyColour, int keyPixelX,
                   int keyPixelY);
    // 0: no region. Rebuilds the region at once.
    void SetCornerCut(int cut);
    // The WM_SKIN_DRAWITEM step: draws into the button's window DC; false
    // without a normal image (nothing drawn).
    bool Draw(const DRAWITEMSTRUCT* item);

protected:
    // The octagon over the window's size (cut > 0), else no region; the
    // window frees the region it had.
    void BuildRegion();

    int ownsImages = 0;
    HBITMAP images[4] = {};  // normal, over, down, disabled
    int tracking = 0;        // a TrackMouseEvent request is outstanding
    int hovering = 0;
    int cornerCut = 0;
    HRGN region = nullptr;  // what the window was given; never deleted here
    COLORREF keyColour = SkinKeyFromImage;
    int keyPixelX = 0;
    int keyPixelY = 0;
};

// The skinned dialog frame: the background bitmap (SetBitmap) sized and
// shaped with cut top corners, a caption with icon and title drawn in
// white, a drag band over the top SkinCaptionHeight pixels, and the caption
// buttons close (SkinCloseButtonId) and minimize (SkinMinimizeButtonId).
// The dialog's procedure must call ReflectDrawItem on WM_DRAWITEM for the
// caption buttons to draw.
class CQKBmpDlg : public CQKBmpWnd {
public:
    CQKBmpDlg() = default;
    ~CQKBmpDlg() override;

    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    // Sizes to the background, makes the wanted caption buttons, places
    // them and makes the caption font.
    void OnAttach() override;
    // Destroys the icon, the caption font and the caption buttons, and
    // deletes the background when owned (the region is the window's).
    void OnDetach() override;
    // Double-buffered: background, icon, caption, all keyed by magenta.
    void Paint(HDC dc) override;

    // which: 1 close, 2 minimize. Wants that button; the images are not owned.
    void SetCaptionButtonImages(int which, HBITMAP normal, HBITMAP over, HBITMAP down, HBITMAP disabled);
    // Repaints the caption's text area, without erase.
    void InvalidateCaption();

protected:
    void BuildRegion();
    void CreateCaptionButtons();
    void PlaceCaptionButtons();
    void DestroyCaptionButtons();

    HICON icon = nullptr;  // at (8,8) of the caption; destroyed on detach
    HRGN region = nullptr;
    HWND closeButtonWindow = nullptr;
    HWND minimizeButtonWindow = nullptr;
    CQKBmpButton closeButton;
    CQKBmpButton minimizeButton;
    HBITMAP closeImages[4] = {};  // normal, over, down, disabled
    HBITMAP minimizeImages[4] = {};
    int ownsCaptionImages = 0;
    int captionButtons = 0;  // 0x1 close wanted, 0x2 minimize wanted
    HFONT captionFont = nullptr;
};

}  // namespace Vardmoor
