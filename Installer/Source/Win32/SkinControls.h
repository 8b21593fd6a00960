// The skinned frames' controls. Each object is attached to a control window
// of a skinned dialog with CQKCustomWnd::SubclassWindow and detached before
// the window goes; all of it runs on the user-interface thread.
//
// - CQKProgressBar draws a bar from two images (the trough and the full bar)
//   and answers the progress-bar messages itself, so a static can stand in
//   for a progress control: PBM_SETRANGE (two 16-bit words), PBM_SETPOS,
//   PBM_GETRANGE and PBM_GETPOS. PBM_SETRANGE32 is not answered (the
//   static's own procedure sees it and the range stays as it was).
// - CQKScrollBar is a self-drawn vertical scroll bar in flat grey with
//   arrows, a proportional thumb and auto-repeat, attached to a static. It
//   reports to its parent as a scroll bar control does: WM_VSCROLL, posted,
//   with MAKEWPARAM(code, position) and the bar's own window as lParam.
// - CQKStatic draws a static's text over the dialog background.
// - CColorEdit makes an edit control frameless: its client area covers the
//   whole window and its non-client area is neither painted nor clicked.
#pragma once
#include <windows.h>

#include "Win32/SkinWindows.h"

namespace Vardmoor {

class CQKProgressBar : public CQKBmpWnd {
public:
    CQKProgressBar() = default;
    ~CQKProgressBar() override;

    // Deletes the previous images when owned; the new ones stay their
    // giver's (the dialog's CSkinResMng). A rectangle given becomes the part
    // of the client the fill spans; null keeps the one there is.
    void SetProgressImages(HBITMAP full, HBITMAP empty, const RECT* rect);
    // Stores the range and recomputes the fill's right end with the current
    // position; when it moved, and with redraw, the window is invalidated
    // (no erase). Returns whether the fill's end moved.
    bool SetRange(int min, int max, bool redraw);

    int FillEdge() const { return fillEdge; }
    RECT FillRect() const { return fillRect; }
    int Min() const { return min; }
    int Max() const { return max; }
    int Pos() const { return pos; }

    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;
    void OnDetach() override;
    // Needs both images; without them nothing of the bar is drawn.
    void Paint(HDC dc) override;
    // Sizes the window to the empty image; an all-zero fill rectangle then
    // becomes the client rectangle.
    void SizeToBitmap() override;

protected:
    // The fill's right end for the position: fillRect.left plus the
    // position's share of its width, within fillRect; unchanged for an
    // empty range.
    int ComputeFillEdge(int position) const;
    // Stores the edge; true when it moved, and then invalidates (no erase).
    bool MoveFillEdge(int edge);

    int ownsImages = 0;
    HBITMAP fullImage = nullptr;
    HBITMAP emptyImage = nullptr;
    RECT fillRect = {};
    int min = 0;
    int max = 100;
    int pos = 0;
    int fillEdge = -1;
};

class CQKScrollBar : public CQKCustomWnd {
public:
    // The parts, numbered as HitTest returns them, checked in this order.
    enum Part { PartNone = 0, PartUpArrow = 1, PartDownArrow = 2, PartThumb = 3, PartPageUp = 4, PartPageDown = 5 };
    // The first delay of the auto-repeat (250 ms) and its repeat (50 ms).
    static constexpr UINT_PTR FirstDelayTimer = 1115;
    static constexpr UINT_PTR RepeatTimer = 1116;

    CQKScrollBar();
    ~CQKScrollBar() override;

    // Refused (0) when max < min. During a thumb drag the range waits and
    // applies at the release, after SB_THUMBPOSITION. Otherwise stored, laid
    // out and, with redraw, invalidated; 1.
    int SetRange(int min, int max, bool redraw);
    // Refused (0) when the position is outside [min, max] or during a thumb
    // drag. Otherwise stored, laid out and, with redraw, invalidated; returns
    // the previous position.
    int SetPos(int pos, bool redraw);
    // Below 1: no proportional thumb (it fills the track).
    void SetPage(int page, bool redraw);

    // Places the arrows, the thumb and the page areas from the client
    // rectangle, the range, the page and the position (clamped first).
    void Layout();
    int HitTest(int x, int y) const;
    // The position a thumb top stands for, within [min, max].
    int PositionForThumbTop(int top) const;

    RECT UpArrow() const { return upArrow; }
    RECT DownArrow() const { return downArrow; }
    RECT Thumb() const { return thumb; }
    RECT PageUpArea() const { return pageUpArea; }
    RECT PageDownArea() const { return pageDownArea; }
    int ThumbHeight() const { return thumbHeight; }
    int ArrowHeight() const { return arrowHeight; }
    int Min() const { return min; }
    int Max() const { return max; }
    int Pos() const { return pos; }
    int Page() const { return page; }

    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;

protected:
    void Report(int code, int position) const;
    void ReportAction(int part) const;
    void Draw(HDC dc) const;
    void MoveThumb(int top);
    void OnButtonDown(int x, int y);
    void OnButtonUp(int x, int y);
    void OnMouseMove(int x, int y);
    void OnTimer(UINT_PTR id);

    int arrowHeight;
    int thumbHeight;
    RECT upArrow = {};
    RECT downArrow = {};
    RECT pageUpArea = {};
    RECT pageDownArea = {};
    RECT thumb = {};
    int min = 0;
    int max = 0;
    int pos = 0;
    int pressX = 0;
    int pressY = 0;
    int thumbTopAtPress = 0;
    int lastReportedPos = -1;
    int lastThumbTop = -1;
    int pressedPart = PartNone;
    int partUnderMouse = PartNone;
    int pressed = 0;
    int rangePending = 0;
    int pendingMin = 0;
    int pendingMax = 0;
    int page = -1;
    int lastX = -1;
    int lastY = -1;
};

class CQKStatic : public CQKBmpWnd {
public:
    CQKStatic() = default;
    ~CQKStatic() override;

    // The DrawText flags for a static of that style whose format field is
    // format: the format with DT_NOPREFIX | DT_WORDBREAK, then by the
    // style's type (SS_CENTER, SS_RIGHT, SS_LEFTNOWORDWRAP: one line) and its
    // ellipsis (SS_WORDELLIPSIS, SS_PATHELLIPSIS; SS_ENDELLIPSIS adds none).
    static UINT TextFlags(DWORD style, UINT format);

    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnDetach() override;
    void Paint(HDC dc) override;

    COLORREF textColour = 0xFFFFFF;
    COLORREF disabledTextColour = 0x7F7F7F;
    COLORREF backColour = 0;  // fills the client when there is no bitmap
    int tracking = 0;
    int hovering = 0;
    UINT format = 0;  // DrawText flags of the text (DT_VCENTER, DT_SINGLELINE, ...)
    HICON icon = nullptr;  // drawn at (0,0); not owned
};

class CColorEdit : public CQKCustomWnd {
public:
    CColorEdit() = default;
    ~CColorEdit() override;

    // Stores the flag. With a window, resizes it one pixel smaller and back
    // so that the system recalculates its non-client area.
    void SetNoFrame(bool flag);
    bool NoFrame() const { return noFrame != 0; }

    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

protected:
    int noFrame = 0;
};

}  // namespace Vardmoor
