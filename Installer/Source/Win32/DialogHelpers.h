// What every dialog procedure of the installer calls first: the installer's
// icons (and on Windows 9x a Korean font for Korean texts), size limits with
// controls re-placed by an anchor table, and centring.
#pragma once
#include <windows.h>

#include <cstdint>

namespace Vardmoor {

// Which parts of a control take a share of its reference's extra space.
enum AnchorFlags : uint16_t {
    AnchorWidth = 0x01,
    AnchorHeight = 0x02,
    AnchorTopMargin = 0x04,
    AnchorLeftMargin = 0x08,
    AnchorBottomMargin = 0x10,
    AnchorRightMargin = 0x20,
};

// One entry of a dialog's anchor table. The first three words are the
// table's own; the six measurements are written when the dialog is created.
// A control lies inside its reference (the margins are unsigned).
struct ControlAnchor {
    uint16_t control = 0;
    uint16_t reference = 0;  // 0: the dialog's client area
    uint16_t flags = 0;      // low byte, AnchorFlags
    uint16_t leftMargin = 0;
    uint16_t width = 0;
    uint16_t rightMargin = 0;
    uint16_t topMargin = 0;
    uint16_t height = 0;
    uint16_t bottomMargin = 0;
};
static_assert(sizeof(ControlAnchor) == 18);

constexpr int NoSizeLimit = 0x7FFFFFFF;

// A resizable dialog's limits, in pixels; heights are client heights.
struct DialogSizeLimits {
    int minWidth;
    int minHeight;
    int maxWidth;
    int maxHeight;
};

// On WM_INITDIALOG only: the Korean font when the page texts are Korean on
// Windows 9x, then the installer's large and small icons.
void ApplyDialogDefaults(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// WM_GETMINMAXINFO: the limits; WM_INITDIALOG: RecordControlAnchors;
// WM_SIZE: ApplyControlAnchors. Other messages pass untouched.
void DialogSizeTracking(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam, const DialogSizeLimits& limits,
                        ControlAnchor* table, int count);
void RecordControlAnchors(HWND dialog, ControlAnchor* table, int count);
void ApplyControlAnchors(HWND dialog, const ControlAnchor* table, int count);
// Centres the window on the reference window, or on the desktop work area
// when there is none, and puts it at the top of the z-order.
void CenterWindow(HWND window, HWND reference);

// The arithmetic under the calls above, on plain rectangles.
// The limits into the system's MINMAXINFO; extra is what the frame and
// caption add to a client height.
void ApplySizeLimits(MINMAXINFO& info, const DialogSizeLimits& limits, int extra);
// The frame and caption-button height added to client heights.
int GetSizeLimitExtra();
// Where the entry puts its control within the reference rectangle (both in
// the same coordinates). A direction whose flagged parts add up to nothing
// does not stretch.
RECT ComputeAnchoredRect(const ControlAnchor& anchor, const RECT& reference);
// The top left corner that centres a window of the rectangle's size on the
// reference rectangle.
POINT ComputeCenteredPosition(const RECT& window, const RECT& reference);

}  // namespace Vardmoor
