/*
 * Skins the message list and the progress window by subclassing their windows and drawing them
 * from bitmaps. In both, HasEssentialImages tells whether the pictures load and the controls fit
 * on them, OnAttach loads the images, strips the system frame and places the controls, and
 * OnDetach drops the images. The message list places its controls from constants and copies scroll
 * state between its edit and a skinned bar. The progress window runs a record table through
 * SkinLayoutTable, which creates the wrappers and stores them in the records, so a table can serve
 * only one live layout at a time.
 */
#include "Win32/SkinDialogs.h"

#include <richedit.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "InstallResult.h"
#include "InstallerStrings.h"
#include "Win32/MainWindow.h"
#include "Win32/MessageListDialog.h"
#include "Win32/Resources/ResourceIds.h"

namespace Vardmoor {

// The record with id 0 ends the table; the loops over records stop there. Negative places count
// from the far edge: in a client 360 high the bar's y of -80 becomes 280. The table is not const
// because Resolve and Apply write places, colours, flags and wrappers into it.
SkinControlRecord ProgressLayoutWithNotes[] = {
    {IDC_NOTES_VIEW, 20, 52, 490, 308, L"", SkinPlace | SkinNotesFrame, nullptr, 0, 0},
    {IDC_PROGRESS_BAR, 13, -80, 503, 26, L"", SkinPlace | SkinProgress, nullptr, 0, 0},
    {IDC_STATUS_TEXT, 30, -40, 356, 19, L"", SkinPlace | SkinText | SkinVCentre | SkinSingleLine, nullptr, 0xC8C8C8, 0},
    {IDC_FIRST_BUTTON, 399, -48, 111, 33, L"", SkinPlace | SkinImageButton, nullptr, 0, 0},
    {0, 0, 0, 0, 0, L"", 0, nullptr, 0, 0},
};
// Same places as the table above, but the notes view starts with the hide bit, so Apply hides it
// and LayoutHolds leaves it out of the fit check.
SkinControlRecord ProgressLayoutPlain[] = {
    {IDC_NOTES_VIEW, 20, 52, 490, 308, L"", SkinHide | SkinPlace | SkinNotesFrame, nullptr, 0, 0},
    {IDC_PROGRESS_BAR, 13, -80, 503, 26, L"", SkinPlace | SkinProgress, nullptr, 0, 0},
    {IDC_STATUS_TEXT, 30, -40, 356, 19, L"", SkinPlace | SkinText | SkinVCentre | SkinSingleLine, nullptr, 0xC8C8C8, 0},
    {IDC_FIRST_BUTTON, 399, -48, 111, 33, L"", SkinPlace | SkinImageButton, nullptr, 0, 0},
    {0, 0, 0, 0, 0, L"", 0, nullptr, 0, 0},
};

namespace {

constexpr int ButtonCornerCut = 5;
constexpr COLORREF ButtonKey = 0xFF00FF;
constexpr DWORD FrameStyles = 0xC40080;  // WS_CAPTION, WS_THICKFRAME, DS_MODALFRAME

const char* const OkImages[4] = {"btn_ok_normal.jpg", "btn_ok_over.jpg", "btn_ok_down.jpg", "btn_ok_disabled.jpg"};
const char* const CancelImages[4] = {"btn_cancel_normal.jpg", "btn_cancel_over.jpg", "btn_cancel_down.jpg",
                                     "btn_cancel_disabled.jpg"};
const char* const RepairImages[4] = {"btn_repair_normal.jpg", "btn_repair_over.jpg", "btn_repair_down.jpg",
                                     "btn_repair_disabled.jpg"};
// The window buttons have no disabled picture of their own, so the normal one fills the fourth
// slot.
const char* const CloseImages[4] = {"btn_window_close_normal.bmp", "btn_window_close_over.bmp",
                                    "btn_window_close_down.bmp", "btn_window_close_normal.bmp"};
const char* const MinimizeImages[4] = {"btn_window_minimum_normal.bmp", "btn_window_minimum_over.bmp",
                                       "btn_window_minimum_down.bmp", "btn_window_minimum_normal.bmp"};
constexpr const char* ListBackground = "pref_backgnd.jpg";
constexpr const char* ProgressBackground = "main_backgnd.jpg";
constexpr const char* ProgressNotesBackground = "main_backgnd_patchnote.jpg";
constexpr const char* BarFull = "progressbar.bmp";
constexpr const char* BarEmpty = "progressbar_empty.bmp";

// The message list's places, fixed in code: the edit beside its scroll bar
// (both less the system's scroll-bar width), and the buttons' left edges at
// a height above the client's bottom.
constexpr int EditX = 20, EditY = 52, EditWidth = 410, EditHeight = 168, ScrollBarX = 429;
constexpr int FirstButtonX = 321, SecondButtonX = 200, ButtonsAboveBottom = 43;
// The place the skin's buttons are drawn for: the progress layout's button.
constexpr SIZE ButtonPlace = {111, 33};

// A coordinate of a layout record: a negative one counts from the far edge.
int FromFarEdge(int value, LONG extent)
{
    return value < 0 ? value + extent : value;
}

bool Inside(SIZE client, int x, int y, SIZE size)
{
    // Subtracts the place from the client, so the far edge may touch but not pass it: a control
    // 111 wide at x 399 needs a client at least 510 wide.
    return x >= 0 && y >= 0 && size.cx <= client.cx - x && size.cy <= client.cy - y;
}

bool Covers(SIZE image, SIZE place)
{
    return image.cx >= place.cx && image.cy >= place.cy;
}

// The manager's locale from the localization's "{LocaleString}", enUS when
// it has none.
void SetManagerLocale(CSkinResMng& resources)
{
    // A missing entry is recognised by its name coming back in angle brackets.
    const std::string locale = FormatLocalized("{LocaleString}");
    if (locale == "<LocaleString>")
        resources.SetLocale(LocaleEnUS);
    else
        resources.SetLocaleFromText(locale.c_str());
}

void LoadImages(CSkinResMng& resources, const char* const names[4], HBITMAP images[4])
{
    // The order is normal, over, down, disabled, as SetImages and SetCaptionButtonImages are given
    // them.
    for (int i = 0; i < 4; ++i)
        images[i] = resources.GetSkinBitmap(names[i]);
}

// Whether every named image loads, no larger than the screen: a skinned
// window is as large as its background, and a larger one than the screen
// puts its buttons where nobody reaches them. The images are dropped again
// when one fails, since no window will ever clear them.
bool AllLoad(CSkinResMng& resources, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        HBITMAP image = resources.GetSkinBitmap(name);
        const SIZE size = BitmapSize(image);
        if (!image || size.cx > GetSystemMetrics(SM_CXSCREEN) || size.cy > GetSystemMetrics(SM_CYSCREEN)) {
            // Clearing here means a caller can return straight away when this fails; a check that
            // fails after this one succeeded must clear for itself.
            resources.Clear();
            return false;
        }
    }
    return true;
}

HICON LoadCaptionIcon()
{
    // Not shared: the frame destroys its icon when it detaches.
    return static_cast<HICON>(
        LoadImageW(GetProgramInstance(), MAKEINTRESOURCEW(IDI_SKIN_CAPTION), IMAGE_ICON, 16, 16, 0));
}

// The caption buttons' images and the frame's style: no system frame or
// caption of its own.
void SetCaptionButtons(CQKBmpDlg& frame, CSkinResMng& resources, bool minimize)
{
    HBITMAP images[4];
    LoadImages(resources, CloseImages, images);
    frame.SetCaptionButtonImages(1, images[0], images[1], images[2], images[3]);
    if (minimize) {
        LoadImages(resources, MinimizeImages, images);
        frame.SetCaptionButtonImages(2, images[0], images[1], images[2], images[3]);
    }
}

}  // namespace

// ---- SkinLayoutTable -------------------------------------------------------------------

SkinLayoutTable::~SkinLayoutTable()
{
    Reset();
}

// Only borrows both: the table is neither copied nor freed here, so the records must outlive the
// layout or its next Reset.
void SkinLayoutTable::SetLayout(SkinControlRecord* newRecords, HBITMAP newBackground)
{
    records = newRecords;
    background = newBackground;
}

// Stops at the first id that already has a set and returns false; the sets before it in the array
// stay added.
bool SkinLayoutTable::AddImageSets(const ButtonImageSet* sets, int count)
{
    for (int i = 0; i < count; ++i) {
        if (FindImages(sets[i].id))
            return false;
        imageSets.push_back(sets[i]);
    }
    return true;
}

// The result points into imageSets, so it is good only until the sets are next changed or cleared.
const ButtonImageSet* SkinLayoutTable::FindImages(int id) const
{
    for (const ButtonImageSet& set : imageSets) {
        if (set.id == id)
            return &set;
    }
    return nullptr;
}

void SkinLayoutTable::Resolve(HWND dialog)
{
    // Runs once per Reset, so places are not measured again if the client changes size afterwards.
    if (resolved || !records)
        return;
    RECT client = {};
    GetClientRect(dialog, &client);
    for (SkinControlRecord* record = records; record->id != 0; ++record) {
        // The result is written back to the record. Once it is zero or more, a later Resolve or
        // LayoutHolds takes it as it is, whatever the client size.
        record->x = FromFarEdge(record->x, client.right - client.left);
        record->y = FromFarEdge(record->y, client.bottom - client.top);
        // Colour 0 stands for "use the default". With the defaults Reset sets, the status text
        // keeps its 0xC8C8C8 and its second colour turns from 0 to 0xFFFFFF.
        if (record->colour1 == 0)
            record->colour1 = defaultColour1;
        if (record->colour2 == 0)
            record->colour2 = defaultColour2;
    }
    resolved = true;
}

// Walks the records once the places are resolved: hides, moves, then wraps each control by kind.
// The kinds are tested in the order button, text, progress, and the first match wins. A record
// with none of them, such as the notes view, is only moved. Controls the dialog does not have are
// skipped.
void SkinLayoutTable::Apply(HWND dialog)
{
    if (!records)
        return;
    Resolve(dialog);
    for (SkinControlRecord* record = records; record->id != 0; ++record) {
        HWND control = GetDlgItem(dialog, record->id);
        if (!control)
            continue;
        if (record->flags & SkinHide)
            ShowWindow(control, SW_HIDE);
        if (!(record->flags & SkinPlace))
            continue;
        SetWindowPos(control, nullptr, record->x, record->y, record->width, record->height, SWP_NOZORDER);
        const ButtonImageSet* images = FindImages(record->id);
        if (record->flags & SkinImageButton) {
            if (!record->wrapper) {
                record->wrapper = new CQKBmpButton;
                // From here the hide bit marks a wrapper that this class made and ReleaseWrappers
                // must delete. The hide test above has already run for this record, so the control
                // stays visible now, but another Apply without a release in between would hide it.
                record->flags |= SkinHide;
            }
            auto* button = static_cast<CQKBmpButton*>(record->wrapper);
            if (images)
                button->SetImages(images->images[0], images->images[1], images->images[2], images->images[3],
                                  ButtonKey, 0, 0);
            button->SubclassWindow(control);
            // The wrapper gets the whole background together with the control's own place on it,
            // which is why the places must be resolved first.
            button->SetBitmap(background, record->x, record->y);
            button->SetCornerCut(ButtonCornerCut);
            button->SizeToBitmap();
        } else if (record->flags & SkinText) {
            if (!record->wrapper) {
                record->wrapper = new CQKStatic;
                record->flags |= SkinHide;
            }
            auto* text = static_cast<CQKStatic*>(record->wrapper);
            text->SubclassWindow(control);
            text->SetBitmap(background, record->x, record->y);
            if (record->text && *record->text)
                SetWindowTextW(control, record->text);
            text->textColour = record->colour1;
            text->backColour = record->colour2;
            // The status text has both bits; DrawText centres vertically only when DT_SINGLELINE
            // is given too.
            text->format = ((record->flags & SkinVCentre) ? DT_VCENTER : 0) |
                           ((record->flags & SkinSingleLine) ? DT_SINGLELINE : 0);
        } else if (record->flags & SkinProgress) {
            if (!record->wrapper) {
                record->wrapper = new CQKProgressBar;
                record->flags |= SkinHide;
            }
            auto* bar = static_cast<CQKProgressBar*>(record->wrapper);
            if (images) {
                // The fill leaves 12 pixels free at each end: for a record 503 wide and 26 high it
                // runs from x 12 to 491.
                const RECT fill = {12, 0, record->width - 12, record->height};
                bar->SetProgressImages(images->images[0], images->images[1], &fill);
            }
            bar->SubclassWindow(control);
            bar->SetBitmap(background, record->x, record->y);
            bar->SizeToBitmap();
        }
    }
}

// Returns null before Apply has made the wrapper, for a record without one, and for an unknown id.
// The layout keeps ownership, so the pointer dies with the next Reset or ReleaseWrappers.
CQKCustomWnd* SkinLayoutTable::FindWrapper(int id) const
{
    if (!records)
        return nullptr;
    for (const SkinControlRecord* record = records; record->id != 0; ++record) {
        if (record->id == id)
            return record->wrapper;
    }
    return nullptr;
}

// Works on the wrapper, so it changes nothing until Apply has run. It does not touch imageSets: a
// later Apply would go back to the set stored there.
void SkinLayoutTable::SetButtonImages(int id, HBITMAP normal, HBITMAP over, HBITMAP down, HBITMAP disabled)
{
    if (!records)
        return;
    for (SkinControlRecord* record = records; record->id != 0; ++record) {
        if (record->id != id || !(record->flags & (SkinPlace | SkinImageButton)))
            continue;
        // Only an image button's wrapper takes images: a placed record of
        // another kind holds another class.
        if (auto* button = dynamic_cast<CQKBmpButton*>(record->wrapper))
            button->SetImages(normal, over, down, disabled, ButtonKey, 0, 0);
        return;
    }
}

void SkinLayoutTable::ReleaseWrappers()
{
    if (!records)
        return;
    for (SkinControlRecord* record = records; record->id != 0; ++record) {
        // A hide bit without a wrapper came with the table, as for the plain layout's notes view,
        // and has to survive the release.
        if (!(record->flags & SkinHide) || !record->wrapper)
            continue;
        delete record->wrapper;
        record->wrapper = nullptr;
        // Taking the mark off returns the record to its state before Apply, so the next Apply does
        // not hide the control.
        record->flags &= ~SkinHide;
    }
}

void SkinLayoutTable::Reset()
{
    // Must come before records is dropped, since the wrappers can be reached only through the
    // records.
    ReleaseWrappers();
    imageSets.clear();
    resolved = false;
    records = nullptr;
    background = nullptr;
    defaultColour1 = 0;
    defaultColour2 = 0xFFFFFF;
}

// Checks a table against a client size without a window and without changing the records, using
// the same far-edge rule as Resolve. A null table holds trivially.
bool LayoutHolds(const SkinControlRecord* records, const ButtonImageSet* sets, int count, SIZE client)
{
    for (const SkinControlRecord* record = records; record && record->id != 0; ++record) {
        // Apply marks the records whose wrappers it made with the hide bit too.
        const bool hidden = (record->flags & SkinHide) && !record->wrapper;
        if (hidden || !(record->flags & SkinPlace))
            continue;
        const ButtonImageSet* images = nullptr;
        for (int i = 0; i < count && !images; ++i) {
            if (sets[i].id == record->id)
                images = &sets[i];
        }
        const SIZE place = {record->width, record->height};
        SIZE size = place;
        const bool button = record->flags & SkinImageButton;
        // Follows Apply's order of kinds, so a record is measured as the kind it will be wrapped
        // as.
        const bool bar = !button && !(record->flags & SkinText) && (record->flags & SkinProgress);
        if (images && (button || bar)) {
            // Buttons and bars take the size of their picture, not of the record, so that is what
            // must fit: the normal picture for a button, the empty one for a bar. It must also
            // cover the record's place. The button at y -48 with height 33 thus accepts a picture
            // 33 to 48 pixels high.
            size = BitmapSize(images->images[bar ? 1 : 0]);
            if (!Covers(size, place) || (bar && !Covers(BitmapSize(images->images[0]), place)))
                return false;
        }
        if (!Inside(client, FromFarEdge(record->x, client.cx), FromFarEdge(record->y, client.cy), size))
            return false;
    }
    return true;
}

// ---- CErrorDlg -------------------------------------------------------------------------

const char* const* ButtonImageNamesForText(const char* text)
{
    if (!text)
        return nullptr;
    const std::string shown = text;
    if (shown == FormatLocalized("{OK}") || shown == FormatLocalized("{Install}"))
        return OkImages;
    if (shown == FormatLocalized("{Cancel}"))
        return CancelImages;
    if (shown == FormatLocalized("{RepairButton}"))
        return RepairImages;
    return nullptr;
}

CErrorDlg::~CErrorDlg()
{
    // Lets go of the child windows while the member wrappers still exist; they are destroyed right
    // after this body.
    CErrorDlg::OnDetach();
    RestoreWindow();
}

void CErrorDlg::SetLocale()
{
    SetManagerLocale(resources);
}

bool CErrorDlg::HasEssentialImages(const char* firstText, const char* secondText)
{
    SetLocale();
    const char* const* first = ButtonImageNamesForText(firstText);
    const bool hasSecond = secondText && *secondText;
    const char* const* second = hasSecond ? ButtonImageNamesForText(secondText) : nullptr;
    if (!first || (hasSecond && !second)) {
        resources.Clear();
        return false;
    }
    // Only the normal pictures are required. Without a second button the first one's name is
    // repeated to fill the list.
    if (!AllLoad(resources, {ListBackground, first[0], hasSecond ? second[0] : first[0]}))
        return false;
    const SIZE client = BitmapSize(resources.GetSkinBitmap(ListBackground));
    const int bar = GetSystemMetrics(SM_CXVSCROLL);
    // The same arithmetic as OnAttach, and the two must change together. With a scroll bar 17 wide
    // the edit spans x 20 to 413 and the bar 412 to 429.
    bool holds = Inside(client, EditX, EditY, {EditWidth - bar, EditHeight}) &&
                 Inside(client, ScrollBarX - bar, EditY, {bar, EditHeight});
    for (auto [names, x] : {std::pair{first, FirstButtonX}, std::pair{second, SecondButtonX}}) {
        if (!names)
            continue;
        const SIZE size = BitmapSize(resources.GetSkinBitmap(names[0]));
        // Buttons start 43 above the bottom and must cover a place 33 high, so their pictures may
        // be 33 to 43 pixels high.
        holds = holds && Covers(size, ButtonPlace) && Inside(client, x, client.cy - ButtonsAboveBottom, size);
    }
    if (!holds)
        resources.Clear();
    return holds;
}

void CErrorDlg::SetButtonImagesByText(CQKBmpButton& button, const char* text)
{
    const char* const* names = ButtonImageNamesForText(text);
    if (!names)
        return;
    HBITMAP images[4];
    LoadImages(resources, names, images);
    button.SetImages(images[0], images[1], images[2], images[3], ButtonKey, 0, 0);
}

bool CErrorDlg::ReadEditScroll(SCROLLINFO& info) const
{
    info = {};
    info.cbSize = sizeof info;
    info.fMask = SIF_ALL;
    // False when there is no edit or it has no scroll information; info is then not to be used.
    return edit && GetScrollInfo(edit, SB_VERT, &info);
}

void CErrorDlg::OnAttach()
{
    SetLocale();
    SetBitmap(resources.GetSkinBitmap(ListBackground), 0, 0);
    icon = LoadCaptionIcon();
    SetCaptionButtons(*this, resources, false);
    CQKBmpDlg::OnAttach();
    // Taking the caption and borders off changes the client area, so this precedes PlaceButtons,
    // which measures the client's bottom.
    ModifyStyle(FrameStyles, 0, true);
    edit = GetDlgItem(hwnd, IDC_MESSAGE_TEXT);
    if (edit) {
        const int cx = GetSystemMetrics(SM_CXVSCROLL);
        SetWindowPos(edit, nullptr, EditX, EditY, EditWidth - cx, EditHeight, SWP_NOZORDER);
        HWND bar = GetDlgItem(hwnd, IDC_SKIN_SCROLL);
        if (bar) {
            SetWindowPos(bar, nullptr, ScrollBarX - cx, EditY, cx, EditHeight, SWP_NOZORDER);
            scrollBar.SubclassWindow(bar);
            scrollBar.SetPage(170, false);
        }
        colorEdit.SubclassWindow(edit);
        colorEdit.SetNoFrame(true);
        // The rich edit tells of its updates and scrolls only when asked.
        const LRESULT mask = SendMessageW(edit, EM_GETEVENTMASK, 0, 0);
        // Adds to the existing mask, so notifications already asked for keep coming. WindowProc
        // relies on these two to keep the skinned bar in step.
        SendMessageW(edit, EM_SETEVENTMASK, 0, mask | ENM_UPDATE | ENM_SCROLL);
        SCROLLINFO info;
        // Copies the edit's present state once, since text it already holds sends no further
        // update.
        if (scrollBar.hwnd && ReadEditScroll(info)) {
            scrollBar.SetRange(info.nMin, info.nMax, false);
            scrollBar.SetPos(info.nPos, true);
        }
    }
    SetupButtons();
    PlaceButtons();
}

void CErrorDlg::SetupButtons()
{
    // The captions come from the global message list, which must have them set before the window
    // is attached.
    const MessageListDialog& list = g_messageListDialog;
    HWND second = GetDlgItem(hwnd, IDC_SECOND_BUTTON);
    if (!list.secondButtonText.empty()) {
        if (second) {
            secondButton.SubclassWindow(second);
            SetButtonImagesByText(secondButton, WideStringToUTF8(list.secondButtonText).c_str());
            secondButton.SizeToBitmap();
            secondButton.SetCornerCut(ButtonCornerCut);
            ShowWindow(second, SW_SHOW);
        }
    } else if (second) {
        ShowWindow(second, SW_HIDE);
    }
    if (HWND first = GetDlgItem(hwnd, IDC_FIRST_BUTTON)) {
        firstButton.SubclassWindow(first);
        SetButtonImagesByText(firstButton, WideStringToUTF8(list.firstButtonText).c_str());
        firstButton.SetCornerCut(ButtonCornerCut);
        firstButton.SizeToBitmap();
    }
}

void CErrorDlg::PlaceButtons()
{
    RECT client = {};
    GetClientRect(hwnd, &client);
    // Keeps the size that SizeToBitmap gave the buttons and moves them only.
    const UINT how = SWP_NOSIZE | SWP_NOZORDER;
    if (HWND second = GetDlgItem(hwnd, IDC_SECOND_BUTTON))
        SetWindowPos(second, nullptr, SecondButtonX, client.bottom - ButtonsAboveBottom, 0, 0, how);
    if (HWND first = GetDlgItem(hwnd, IDC_FIRST_BUTTON))
        SetWindowPos(first, nullptr, FirstButtonX, client.bottom - ButtonsAboveBottom, 0, 0, how);
}

// Returns 0 for a message dealt with here, with *result set where an answer is needed, and
// otherwise whatever the base class returns.
int CErrorDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_MESSAGE_TEXT && scrollBar.hwnd) {
            SCROLLINFO info;
            // Changed text can alter the range as well as the position; a plain scroll moves only
            // the position.
            if (HIWORD(wParam) == EN_UPDATE && ReadEditScroll(info)) {
                scrollBar.SetRange(info.nMin, info.nMax, false);
                scrollBar.SetPos(info.nPos, true);
            } else if (HIWORD(wParam) == EN_VSCROLL && ReadEditScroll(info)) {
                scrollBar.SetPos(info.nPos, true);
            }
        }
        // Goes on to the base class even after the bar was updated, so the command is not
        // swallowed.
        break;
    case WM_VSCROLL:
        // Only messages from the skinned bar are taken; lParam names the control that sent them.
        if (scrollBar.hwnd && reinterpret_cast<HWND>(lParam) == scrollBar.hwnd && edit) {
            const int code = LOWORD(wParam);
            switch (code) {
            case SB_LINEUP:
            case SB_LINEDOWN:
            case SB_PAGEUP:
            case SB_PAGEDOWN:
                // EM_SCROLL takes the same line and page codes. The bar is not moved here but
                // follows through the edit's EN_VSCROLL.
                SendMessageW(edit, EM_SCROLL, code, 0);
                break;
            case SB_THUMBPOSITION: {
                SendMessageW(edit, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, HIWORD(wParam)), 0);
                SCROLLINFO info;
                // Reads the position back, because the edit may settle somewhere other than where
                // the thumb was dropped.
                if (ReadEditScroll(info))
                    scrollBar.SetPos(info.nPos, true);
                break;
            }
            case SB_THUMBTRACK:
                SendMessageW(edit, WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, HIWORD(wParam)), 0);
                break;
            default:
                break;
            }
            return 0;
        }
        break;
    case WM_DRAWITEM:
        if (ReflectDrawItem(hwnd, wParam, reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)))
            return 0;
        break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        // Both colour messages are handled because a read-only or disabled edit sends the static
        // one. Other controls fall through to the base class.
        if (GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) == IDC_MESSAGE_TEXT) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetBkMode(dc, OPAQUE);
            SetBkColor(dc, 0);
            SetTextColor(dc, 0xCCCCCC);
            *result = reinterpret_cast<LRESULT>(GetStockObject(BLACK_BRUSH));
            return 0;
        }
        break;
    default:
        break;
    }
    return CQKBmpDlg::WindowProc(message, wParam, lParam, result);
}

void CErrorDlg::OnDetach()
{
    CQKBmpDlg::OnDetach();
    scrollBar.UnsubclassWindow();
    colorEdit.UnsubclassWindow();
    firstButton.UnsubclassWindow();
    secondButton.UnsubclassWindow();
    edit = nullptr;
    // Comes last, after the wrappers that were given these bitmaps have let go of their windows.
    resources.Clear();
}

// ---- CProgressDlg ----------------------------------------------------------------------

CProgressDlg::~CProgressDlg()
{
    CProgressDlg::OnDetach();
    // Deletes the wrappers, whose pointers would otherwise stay behind in the global tables.
    layout.Reset();
    RestoreWindow();
}

void CProgressDlg::SetLocale()
{
    SetManagerLocale(resources);
}

bool CProgressDlg::HasEssentialImages()
{
    SetLocale();
    if (!AllLoad(resources, {ProgressBackground, ProgressNotesBackground, BarFull, BarEmpty, CancelImages[0],
                             OkImages[0]}))
        return false;
    // The button shows Cancel while the run goes on and OK after it.
    for (const char* const* button : {CancelImages, OkImages}) {
        ButtonImageSet sets[2];
        LoadLayoutImages(button, sets);
        for (auto [records, background] : {std::pair{ProgressLayoutPlain, ProgressBackground},
                                           std::pair{ProgressLayoutWithNotes, ProgressNotesBackground}}) {
            const SIZE client = BitmapSize(resources.GetSkinBitmap(background));
            if (!LayoutHolds(records, sets, 2, client)) {
                resources.Clear();
                return false;
            }
        }
    }
    return true;
}

void CProgressDlg::LoadLayoutImages(const char* const button[4], ButtonImageSet sets[2])
{
    sets[0] = {};
    sets[0].id = IDC_FIRST_BUTTON;
    LoadImages(resources, button, sets[0].images);
    sets[1] = {};
    sets[1].id = IDC_PROGRESS_BAR;
    sets[1].images[0] = resources.GetSkinBitmap(BarFull);
    sets[1].images[1] = resources.GetSkinBitmap(BarEmpty);
}

void CProgressDlg::PrepareLayout()
{
    // Releases what an earlier attach left in the table and empties the image sets, so the ids
    // added below cannot clash.
    layout.Reset();
    // Uses the bitmap that OnAttach has just set, so SetBitmap must run before this.
    layout.SetLayout(withNotes ? ProgressLayoutWithNotes : ProgressLayoutPlain, bitmap);
    ButtonImageSet sets[2];
    LoadLayoutImages(CancelImages, sets);
    layout.AddImageSets(sets, 2);
}

void CProgressDlg::OnAttach()
{
    SetLocale();
    SetBitmap(resources.GetSkinBitmap(withNotes ? ProgressNotesBackground : ProgressBackground), 0, 0);
    PrepareLayout();
    icon = LoadCaptionIcon();
    SetCaptionButtons(*this, resources, true);
    CQKBmpDlg::OnAttach();
    ModifyStyle(FrameStyles, WS_MINIMIZEBOX, true);
    // Follows the style change because the negative places are resolved against the client size as
    // it is now.
    layout.Apply(hwnd);
    // Borrowed from the layout, which owns the wrapper; null if the dialog has no such control.
    progressBar = dynamic_cast<CQKProgressBar*>(layout.FindWrapper(IDC_PROGRESS_BAR));
    if (progressBar)
        progressBar->SetRange(0, 10000, false);
}

// Swaps the pictures only; the button's text and command are left alone. Without a window there is
// nothing to repaint.
void CProgressDlg::ShowOkImages()
{
    HBITMAP images[4];
    LoadImages(resources, OkImages, images);
    layout.SetButtonImages(IDC_FIRST_BUTTON, images[0], images[1], images[2], images[3]);
    if (hwnd)
        InvalidateRect(GetDlgItem(hwnd, IDC_FIRST_BUTTON), nullptr, FALSE);
}

int CProgressDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (message == WM_DRAWITEM && ReflectDrawItem(hwnd, wParam, reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)))
        return 0;
    return CQKBmpDlg::WindowProc(message, wParam, lParam, result);
}

void CProgressDlg::OnDetach()
{
    CQKBmpDlg::OnDetach();
    // Dropped here although the wrapper itself lives on until the layout is reset, by the next
    // PrepareLayout or the destructor.
    progressBar = nullptr;
    resources.Clear();
}

// ---- SkinnedDialogs --------------------------------------------------------------------

SkinnedDialogs& GetSkinnedDialogs()
{
    // Built on the first call and destroyed at program exit, so every caller shares the same
    // dialogs.
    static SkinnedDialogs dialogs;
    return dialogs;
}

}  // namespace Vardmoor
