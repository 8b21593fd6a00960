// The two skinned dialog frames: CProgressDlg over the progress window
// (resource 107), placed by a layout table, and CErrorDlg over the message
// list (resource 108), placed in code. Each owns a CSkinResMng that supplies
// its images by name from the skin archive; one object of each lives for the
// process in SkinnedDialogs. The dialog procedures attach a frame at
// WM_INITDIALOG and detach it at WM_DESTROY; detaching clears the images.
//
// A frame is only attached when its essential images load and their sizes
// hold its layout (HasEssentialImages, called before the dialog is created):
// without them the window would lose its caption, its bar and its buttons,
// or its buttons would lie outside it, and the plain dialog is shown instead.
#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

#include "Win32/SkinControls.h"
#include "Win32/SkinResources.h"
#include "Win32/SkinWindows.h"

namespace Vardmoor {

// Flags of a layout record.
constexpr uint32_t SkinPlace = 0x80;          // placed at (x, y, width, height); the kinds below need it
constexpr uint32_t SkinImageButton = 0x04;    // a CQKBmpButton, corner cut 5
constexpr uint32_t SkinProgress = 0x02;       // a CQKProgressBar
constexpr uint32_t SkinText = 0x20;           // a CQKStatic
constexpr uint32_t SkinVCentre = 0x2000;      // the static's text vertically centred
constexpr uint32_t SkinSingleLine = 0x100000; // the static's text on one line
constexpr uint32_t SkinHide = 0x4000;         // hidden when applied; also marks a wrapper made by Apply
constexpr uint32_t SkinNotesFrame = 0x10;     // the notes view's record; nothing tests it

// One control of a layout table; a table ends with id 0.
struct SkinControlRecord {
    int32_t id;
    int32_t x;  // negative: from the client's right edge
    int32_t y;  // negative: from the client's bottom edge
    int32_t width;
    int32_t height;
    const wchar_t* text;  // given to a static; empty leaves its text alone
    uint32_t flags;
    CQKCustomWnd* wrapper;  // made by SkinLayoutTable::Apply
    COLORREF colour1;       // a static's text colour; 0 takes the default
    COLORREF colour2;       // a static's background colour; 0 takes the default
};

// A control's images: a button's normal, over, down and disabled, or a
// bar's full and empty (images[0], images[1]). The check images stay null.
struct ButtonImageSet {
    int32_t id;
    HBITMAP images[4];
    HBITMAP checkImages[2];
};

// Places a dialog's controls by a table and attaches the skinned control
// objects. The records are resolved in place against the first client
// rectangle they meet and keep those coordinates for the process.
class SkinLayoutTable {
public:
    SkinLayoutTable() = default;
    ~SkinLayoutTable();
    SkinLayoutTable(const SkinLayoutTable&) = delete;
    SkinLayoutTable& operator=(const SkinLayoutTable&) = delete;

    void SetLayout(SkinControlRecord* records, HBITMAP background);
    // Adds each set in order; a control id already present stops the adding
    // there and gives false (the sets before it stay).
    bool AddImageSets(const ButtonImageSet* sets, int count);
    // Null when the control has no set.
    const ButtonImageSet* FindImages(int id) const;
    // Once: negative coordinates counted from the client's far edges, colours
    // of 0 from the defaults.
    void Resolve(HWND dialog);
    // Hides, places and attaches the records' controls; records whose control
    // is missing are skipped; no records does nothing.
    void Apply(HWND dialog);
    // The wrapper of the first record with the id; null when none.
    CQKCustomWnd* FindWrapper(int id) const;
    // The images of the first placed or image-button record with the id,
    // key 0xFF00FF from pixel (0,0).
    void SetButtonImages(int id, HBITMAP normal, HBITMAP over, HBITMAP down, HBITMAP disabled);
    // Deletes every wrapper Apply made (its window may be gone already).
    void ReleaseWrappers();
    void Reset();

    SkinControlRecord* records = nullptr;
    HBITMAP background = nullptr;
    COLORREF defaultColour1 = 0;
    COLORREF defaultColour2 = 0xFFFFFF;
    std::vector<ButtonImageSet> imageSets;
    bool resolved = false;
};

// Whether a client of the size holds every control the records show, where
// Apply places it (a negative coordinate from the client's far edge, as
// Resolve counts it, unless the table is resolved already) and as large as
// Apply makes it: an image button as its normal image, a bar as its empty
// image, other controls as their records. Each of those images, and a bar's
// full image, must cover its record's place too, or the control would show
// only a piece of its picture. A record that hides its control needs no room.
bool LayoutHolds(const SkinControlRecord* records, const ButtonImageSet* sets, int count, SIZE client);

// The progress window's tables: with the notes view, and without it (the
// notes view's frame hidden). Each is only ever used with its own
// background.
extern SkinControlRecord ProgressLayoutWithNotes[];
extern SkinControlRecord ProgressLayoutPlain[];

// The message list's frame: background, caption, the rich edit frameless
// beside a skinned scroll bar kept in step with it, and image buttons chosen
// by their texts.
class CErrorDlg : public CQKBmpDlg {
public:
    CErrorDlg() = default;
    ~CErrorDlg() override;

    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;
    void OnDetach() override;

    // The locale step, then whether the background and the normal image of
    // each button shown (the second only when its text is not empty) load
    // no larger than the screen, the background holds the edit, its bar and
    // the buttons, and each button image covers a button's place (111 x 33).
    // Texts with no image set fail. On failure the images are dropped again.
    // COM must be up on the thread. Texts are UTF-8, as the list shows them.
    bool HasEssentialImages(const char* firstText, const char* secondText);
    // The images of the text's set ("{OK}", "{Install}", "{Cancel}",
    // "{RepairButton}" as localized); anything else sets none.
    void SetButtonImagesByText(CQKBmpButton& button, const char* text);

    CSkinResMng resources;
    HWND edit = nullptr;
    CColorEdit colorEdit;
    CQKScrollBar scrollBar;
    CQKBmpButton firstButton;   // 1004
    CQKBmpButton secondButton;  // 1005

private:
    void SetLocale();
    void SetupButtons();
    void PlaceButtons();
    // The edit's vertical scroll state into the bar; false when it has none.
    bool ReadEditScroll(SCROLLINFO& info) const;
};

// The progress window's frame: background with or without the notes view,
// caption with close and minimize, the layout's bar, status line and
// Cancel, which becomes OK at the finish.
class CProgressDlg : public CQKBmpDlg {
public:
    CProgressDlg() = default;
    ~CProgressDlg() override;

    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnAttach() override;
    void OnDetach() override;

    // The locale step, then whether both backgrounds (the notes view may
    // still fail to embed), both bar images and the Cancel and OK normal
    // images load no larger than the screen, and each background's layout
    // holds (LayoutHolds) with the button showing Cancel and showing OK. On
    // failure the images are dropped again. COM must be up.
    bool HasEssentialImages();
    void PrepareLayout();
    // The button's OK images, at the finish.
    void ShowOkImages();

    SkinLayoutTable layout;
    CSkinResMng resources;
    CQKProgressBar* progressBar = nullptr;
    bool withNotes = false;  // set by the progress window before attaching

private:
    void SetLocale();
    // The layout's image sets: the button's (the four named) and the bar's.
    void LoadLayoutImages(const char* const button[4], ButtonImageSet sets[2]);
};

// The process's frames: the error dialog's is made first and goes last.
struct SkinnedDialogs {
    CErrorDlg errorDlg;
    CProgressDlg progressDlg;
};
// Built on first use, destroyed at exit.
SkinnedDialogs& GetSkinnedDialogs();

// The names of a button text's image set (normal, over, down, disabled), or
// null when the text is none of the localized OK, Install, Cancel, Repair.
const char* const* ButtonImageNamesForText(const char* text);

}  // namespace Vardmoor
