/*
 * Shows a list of install results in a modal dialog and reports which button ended it. Show fills
 * the one global record and picks the look before the dialog exists, because MessageListDialogProc
 * and InitDialog read both from globals; two lists therefore cannot be up at the same time.
 * InitDialog writes each message into a rich edit behind its severity bitmap, which travels
 * through a short-lived CImageDataObject and becomes a static OLE object. The bitmaps stay in a
 * cache for the life of the program, so nothing on that path may delete them.
 */
#include "Win32/MessageListDialog.h"

#include <richedit.h>

#include <algorithm>

#include "App/Startup.h"
#include "InstallerStrings.h"
#include "SymbolTable.h"
#include "Win32/DialogHelpers.h"
#include "Win32/MainWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/SkinDialogs.h"

namespace Vardmoor {

// The rich edit relies on the size written into these structures, so the layouts must match.
// REOBJECT is 56 bytes only with 4-byte pointers: 4 + 4 + 16 + 3 * 4 + 8 + 3 * 4. A 64-bit build
// stops here.
static_assert(sizeof(CHARFORMAT2W) == 116);
static_assert(sizeof(REOBJECT) == 56);

MessageListDialog g_messageListDialog;

namespace {

ControlAnchor g_anchors[] = {
    {IDC_HEADER_TEXT, 0, AnchorWidth | AnchorBottomMargin},
    {IDC_MESSAGE_TEXT, 0, AnchorWidth | AnchorHeight},
    {IDC_FIRST_BUTTON, 0, AnchorTopMargin | AnchorLeftMargin},
    {IDC_SECOND_BUTTON, 0, AnchorTopMargin | AnchorLeftMargin},
};
constexpr int AnchorCount = sizeof g_anchors / sizeof g_anchors[0];
constexpr DialogSizeLimits Limits = {480, 150, NoSizeLimit, NoSizeLimit};

// The look of the dialog being shown.
bool g_skinned = false;

// The severity bitmaps of each look: ERROR, WARNING, anything else. Only
// this cache owns them; they are deleted at exit.
struct SeverityBitmaps {
    ~SeverityBitmaps()
    {
        for (auto& look : bitmaps) {
            for (HBITMAP bitmap : look) {
                // An entry is null when its bitmap was never asked for or failed to load.
                if (bitmap)
                    DeleteObject(bitmap);
            }
        }
    }
    // Indexed by look (0 plain, 1 skinned) and then by SeverityIndex; ids below must keep the same
    // order.
    HBITMAP bitmaps[2][3] = {};
    static constexpr WORD ids[2][3] = {
        {IDB_SEVERITY_ERROR, IDB_SEVERITY_WARNING, IDB_SEVERITY_INFO},
        {IDB_SEVERITY_ERROR_SKINNED, IDB_SEVERITY_WARNING_SKINNED, IDB_SEVERITY_INFO_SKINNED}};
};
SeverityBitmaps g_bitmaps;

int SeverityIndex(int32_t severity)
{
    if (severity == InstallResult::ERROR)
        return 0;
    if (severity == InstallResult::WARNING)
        return 1;
    return 2;
}

// Text into the rich edit at its selection, which then lies behind it.
void InsertText(HWND edit, const std::wstring& text)
{
    // ST_SELECTION replaces the selection only and keeps the rest of the text. Code page 1200 is
    // UTF-16, the form of a wide string on Windows.
    SETTEXTEX how = {ST_SELECTION, 1200};
    SendMessageW(edit, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&how), reinterpret_cast<LPARAM>(text.c_str()));
}

// The format of the default text or of the selection, read back and written
// with the colour.
void SetTextColour(HWND edit, WPARAM which, COLORREF colour)
{
    CHARFORMAT2W format = {};
    format.cbSize = sizeof format;
    SendMessageW(edit, EM_GETCHARFORMAT, which, reinterpret_cast<LPARAM>(&format));
    format.dwMask |= CFM_SIZE | CFM_COLOR | CFM_BOLD;
    // While the automatic colour is on, the rich edit ignores crTextColor.
    format.dwEffects &= ~CFE_AUTOCOLOR;
    format.crTextColor = colour;
    SendMessageW(edit, EM_SETCHARFORMAT, which, reinterpret_cast<LPARAM>(&format));
}

// The skinned look: light grey text on black, the header in orange at the top.
void PrepareSkinnedText(HWND dialog, HWND edit)
{
    SendMessageW(edit, EM_SETBKGNDCOLOR, 0, 0);
    SetTextColour(edit, SCF_DEFAULT, 0xCCCCCC);
    // A COLORREF holds blue, green, red from the high byte down: 0x00C0FF is red FF, green C0,
    // blue 00. With nothing selected yet, it applies to the text inserted next.
    SetTextColour(edit, SCF_SELECTION, 0x00C0FF);
    wchar_t header[257] = {};
    // Reads the header back from its control, so InitDialog must have set it before. At most 256
    // characters fit beside the terminator; a longer header is cut.
    GetDlgItemTextW(dialog, IDC_HEADER_TEXT, header, 257);
    std::wstring line = std::wstring(header) + L"\n";
    InsertText(edit, line);
    const LPARAM length = static_cast<LPARAM>(line.size());
    SendMessageW(edit, EM_SETSEL, 0, length);
    // Leaves an empty selection behind the header, where the first bitmap goes. For "Done" the
    // line has 5 characters with its line break, so the position is 5.
    SendMessageW(edit, EM_SETSEL, length, length);
}

BOOL InitDialog(HWND dialog)
{
    MessageListDialog& record = g_messageListDialog;
    CenterWindow(dialog, GetParent(dialog));
    SetWindowTextW(dialog, UTF8StringToWide(GetProductTitle()).c_str());
    SetDlgItemTextW(dialog, IDC_HEADER_TEXT, record.header.c_str());
    SetDlgItemTextW(dialog, IDC_FIRST_BUTTON, record.firstButtonText.c_str());
    HWND second = GetDlgItem(dialog, IDC_SECOND_BUTTON);
    if (!record.secondButtonText.empty()) {
        SetWindowTextW(second, record.secondButtonText.c_str());
        ShowWindow(second, SW_SHOW);
    } else {
        ShowWindow(second, SW_HIDE);
    }
    HWND edit = GetDlgItem(dialog, IDC_MESSAGE_TEXT);
    // Stays null if the control gives no OLE interface; the messages then appear without bitmaps.
    IRichEditOle* ole = nullptr;
    SendMessageW(edit, EM_GETOLEINTERFACE, 0, reinterpret_cast<LPARAM>(&ole));
    if (g_skinned)
        PrepareSkinnedText(dialog, edit);
    for (const InstallResult& result : record.results) {
        if (result.message.empty())
            continue;
        // The bitmap has to go in before the text, as both are put at the selection and move it
        // on. "Disk full" becomes the bitmap, " Disk full" and a line break.
        HBITMAP bitmap = GetSeverityBitmap(result, g_skinned);
        if (ole && bitmap)
            InsertBitmapIntoRichEdit(ole, bitmap);
        // The rich edit inserts after an object in its automatic colour,
        // which is black on the black of the skinned look.
        if (g_skinned)
            SetTextColour(edit, SCF_SELECTION, 0xCCCCCC);
        InsertText(edit, UTF8StringToWide(FormatText(" %s\n", result.message.c_str())));
    }
    if (ole)
        ole->Release();
    HWND first = GetDlgItem(dialog, IDC_FIRST_BUTTON);
    // BS_DEFPUSHBUTTON is added to the button's present style, so that Enter presses the first
    // button.
    SendMessageW(first, BM_SETSTYLE, static_cast<WPARAM>(GetWindowLongW(first, GWL_STYLE) | BS_DEFPUSHBUTTON), TRUE);
    SetFocus(first);
    if (g_skinned) {
        // Attached after the controls have their texts; WM_DESTROY detaches it again.
        GetSkinnedDialogs().errorDlg.SubclassWindow(dialog);
        // Its text leads the rich edit now.
        ShowWindow(GetDlgItem(dialog, IDC_HEADER_TEXT), SW_HIDE);
    }
    // The focus stays where it was just put.
    return FALSE;
}

}  // namespace

int MessageListDialog::Show(HINSTANCE instance, const char* header, const std::vector<InstallResult>& results,
                            const char* firstButton, const char* secondButton, int closeResult)
{
    MessageListDialog& record = g_messageListDialog;
    record.header = UTF8CStringToWide(header ? header : "");
    record.firstButtonText = UTF8CStringToWide(firstButton ? firstButton : "");
    record.secondButtonText = UTF8CStringToWide(secondButton ? secondButton : "");
    record.results = results;
    record.closeResult = closeResult ? closeResult : (record.secondButtonText.empty() ? 1 : 2);
    // COM stays up until the dialog, the rich edit's objects and the
    // frame's pictures are gone, also on a thread that had not initialised it.
    const HRESULT com = CoInitialize(nullptr);
    // Without the frame's images (the program's own archive standing in for
    // a missing skin, or buttons whose texts name no image set, as start-up's
    // lists) the frame would hide the caption and the buttons: plain then.
    CErrorDlg& frame = GetSkinnedDialogs().errorDlg;
    // Set before the dialog is created, since the dialog procedure receives messages ahead of
    // WM_INITDIALOG and already asks for the look.
    g_skinned = IsSkinnedLook() && frame.HasEssentialImages(firstButton, secondButton);
    const WORD resource = g_skinned ? IDD_MESSAGE_LIST_SKINNED : IDD_MESSAGE_LIST;
    INT_PTR chosen = DialogBoxParamW(instance, MAKEINTRESOURCEW(resource), nullptr, MessageListDialogProc, 0);
    // Detaching cleared them, unless the dialog was never made.
    if (g_skinned)
        frame.resources.Clear();
    // S_FALSE, for a thread already initialised, counts as success and needs its matching call. A
    // failure, such as a different threading model, must not be balanced.
    if (SUCCEEDED(com))
        CoUninitialize();
    // DialogBoxParamW gives 0 or -1 when it fails, and neither is a button.
    if (chosen != 1 && chosen != 2)
        return record.closeResult;
    return static_cast<int>(chosen);
}

INT_PTR CALLBACK MessageListDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    ApplyDialogDefaults(dialog, message, wParam, lParam);
    if (!g_skinned)
        DialogSizeTracking(dialog, message, wParam, lParam, Limits, g_anchors, AnchorCount);
    switch (message) {
    case WM_INITDIALOG:
        return InitDialog(dialog);
    case WM_CLOSE:
        EndDialog(dialog, g_messageListDialog.closeResult);
        return TRUE;
    case WM_COMMAND:
        // Escape arrives as IDCANCEL. It is tested before the notification code, so it dismisses
        // the dialog whatever that code is.
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, g_messageListDialog.closeResult);
            return TRUE;
        }
        if (HIWORD(wParam) != BN_CLICKED)
            return FALSE;
        if (LOWORD(wParam) == IDC_FIRST_BUTTON) {
            EndDialog(dialog, 1);
            return TRUE;
        }
        if (LOWORD(wParam) == IDC_SECOND_BUTTON) {
            EndDialog(dialog, 2);
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        if (!g_skinned)
            return FALSE;
        GetSkinnedDialogs().errorDlg.UnsubclassWindow();
        return TRUE;
    default:
        return FALSE;
    }
}

HBITMAP GetSeverityBitmap(const InstallResult& result, bool skinned)
{
    const int index = SeverityIndex(result.severity);
    HBITMAP& bitmap = g_bitmaps.bitmaps[skinned][index];
    // A failed load stays null in the cache, so the next request tries again.
    if (!bitmap)
        bitmap = LoadBitmapW(GetProgramInstance(), MAKEINTRESOURCEW(SeverityBitmaps::ids[skinned][index]));
    return bitmap;
}

// ---- CImageDataObject ------------------------------------------------------------------

STDMETHODIMP CImageDataObject::QueryInterface(REFIID iid, void** object)
{
    if (iid == IID_IUnknown || iid == IID_IDataObject) {
        *object = static_cast<IDataObject*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CImageDataObject::AddRef()
{
    // The count is a plain integer and not interlocked, so the object has to stay on the thread
    // that made it.
    return ++references_;
}

STDMETHODIMP_(ULONG) CImageDataObject::Release()
{
    const ULONG left = --references_;
    if (left == 0) {
        // False for bitmaps given through SetBitmap, so the cached bitmap survives this object.
        // The remaining count is kept in a local because the members are gone after the delete.
        if (ownsMedium_)
            ReleaseStgMedium(&medium_);
        delete this;
    }
    return left;
}

STDMETHODIMP CImageDataObject::GetData(FORMATETC*, STGMEDIUM* medium)
{
    // Hands out a copy, whatever format was asked for. With pUnkForRelease null the receiver frees
    // that copy itself, which must never happen to the cached bitmap.
    HANDLE copy = OleDuplicateData(medium_.hBitmap, CF_BITMAP, 0);
    if (!copy)
        return E_HANDLE;
    medium->tymed = TYMED_GDI;
    medium->hBitmap = static_cast<HBITMAP>(copy);
    medium->pUnkForRelease = nullptr;
    return S_OK;
}

STDMETHODIMP CImageDataObject::GetDataHere(FORMATETC*, STGMEDIUM*)
{
    return E_NOTIMPL;
}

STDMETHODIMP CImageDataObject::QueryGetData(FORMATETC*)
{
    return E_NOTIMPL;
}

STDMETHODIMP CImageDataObject::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*)
{
    return E_NOTIMPL;
}

STDMETHODIMP CImageDataObject::SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release)
{
    format_ = *format;
    // Copies the structure, not the bitmap behind it: without release, the handle must outlive
    // this object.
    medium_ = *medium;
    ownsMedium_ = release != FALSE;
    return S_OK;
}

STDMETHODIMP CImageDataObject::EnumFormatEtc(DWORD, IEnumFORMATETC**)
{
    return E_NOTIMPL;
}

STDMETHODIMP CImageDataObject::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*)
{
    return E_NOTIMPL;
}

STDMETHODIMP CImageDataObject::DUnadvise(DWORD)
{
    return E_NOTIMPL;
}

STDMETHODIMP CImageDataObject::EnumDAdvise(IEnumSTATDATA**)
{
    return E_NOTIMPL;
}

void CImageDataObject::SetBitmap(HBITMAP bitmap)
{
    STGMEDIUM medium = {};
    medium.tymed = TYMED_GDI;
    medium.hBitmap = bitmap;
    medium.pUnkForRelease = nullptr;
    FORMATETC format = {};
    format.cfFormat = CF_BITMAP;
    format.ptd = nullptr;
    format.dwAspect = DVASPECT_CONTENT;
    format.lindex = -1;
    format.tymed = TYMED_GDI;
    // Without ownership: the severity cache keeps the bitmap for later lines
    // and later dialogs, and deletes it once, at exit.
    SetData(&format, &medium, FALSE);
}

IOleObject* CImageDataObject::CreateStaticObject(IOleClientSite* site, IStorage* storage)
{
    IOleObject* object = nullptr;
    // Uses the format stored by SetData, so SetBitmap must come first. On success the caller owns
    // the returned reference.
    if (FAILED(OleCreateStaticFromData(this, IID_IOleObject, OLERENDER_FORMAT, &format_, site, storage,
                                       reinterpret_cast<void**>(&object))))
        return nullptr;
    return object;
}

void InsertBitmapIntoRichEdit(IRichEditOle* richEdit, HBITMAP bitmap)
{
    const HRESULT com = CoInitialize(nullptr);
    CImageDataObject* data = new CImageDataObject;
    IDataObject* dataObject = nullptr;
    // The count starts at 0 and this takes the first reference. The Release at the end gives it
    // back and so deletes the object; data must not be used after that.
    data->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&dataObject));
    data->SetBitmap(bitmap);
    IOleClientSite* site = nullptr;
    ILockBytes* bytes = nullptr;
    IStorage* storage = nullptr;
    IOleObject* object = nullptr;
    // Runs once; a break at any failing step leads to the shared releases below, where whatever
    // was not reached is still null.
    do {
        if (FAILED(richEdit->GetClientSite(&site)) || !site)
            break;
        // With TRUE the memory block is freed together with the last reference to the byte array.
        if (FAILED(CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes)))
            break;
        if (FAILED(StgCreateDocfileOnILockBytes(bytes, STGM_SHARE_EXCLUSIVE | STGM_CREATE | STGM_READWRITE, 0,
                                                &storage)))
            break;
        object = data->CreateStaticObject(site, storage);
        if (!object)
            break;
        OleSetContainedObject(object, TRUE);
        REOBJECT reobject = {};
        reobject.cbStruct = sizeof reobject;
        if (FAILED(object->GetUserClassID(&reobject.clsid)))
            break;
        // Puts the object at the current selection, so the text that InitDialog inserts next
        // follows it.
        reobject.cp = REO_CP_SELECTION;
        reobject.dvaspect = DVASPECT_CONTENT;
        reobject.poleobj = object;
        reobject.polesite = site;
        reobject.pstg = storage;
        richEdit->InsertObject(&reobject);
    } while (false);
    // These give up only this function's own references; an inserted object lives on through those
    // the rich edit holds.
    if (object)
        object->Release();
    if (site)
        site->Release();
    if (storage)
        storage->Release();
    if (bytes)
        bytes->Release();
    dataObject->Release();
    if (SUCCEEDED(com))
        CoUninitialize();
}

}  // namespace Vardmoor
