// The modal dialog that puts a list of results before the user: each line
// led by its severity's bitmap, under a header, with one or two buttons.
// Runs on the thread that asks for it (the install worker shows the run's
// last list itself) and is created without an owner.
#pragma once
#include <windows.h>
#include <ole2.h>
#include <richole.h>

#include <string>
#include <vector>

#include "InstallResult.h"

namespace Vardmoor {

class MessageListDialog {
public:
    // Shows the list and returns 1 for the first button, 2 for the second.
    // Escape and the close box give closeResult; 0 means the usual rule, 2
    // with a second button, else 1 (the failed run's list passes 1, so that
    // dismissing it never starts a repair). A dialog that cannot be created
    // counts as dismissed. The second text may be null or empty for none.
    static int Show(HINSTANCE instance, const char* header, const std::vector<InstallResult>& results,
                    const char* firstButton, const char* secondButton, int closeResult = 0);

    std::wstring firstButtonText;
    std::wstring secondButtonText;
    std::wstring header;
    std::vector<InstallResult> results;
    int closeResult = 1;
};
extern MessageListDialog g_messageListDialog;

INT_PTR CALLBACK MessageListDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The cached bitmap of the result's severity (ERROR, WARNING, anything
// else) in the dialog's look; null when its resource is missing. Loaded on
// first use, kept until exit.
HBITMAP GetSeverityBitmap(const InstallResult& result, bool skinned);
// The bitmap as a static OLE object at the rich edit's selection. Nothing
// is inserted when a step fails.
void InsertBitmapIntoRichEdit(IRichEditOle* richEdit, HBITMAP bitmap);

// Carries one bitmap into the rich edit. It never owns the bitmap: the
// severity cache does.
class CImageDataObject : public IDataObject {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP QueryGetData(FORMATETC* format) override;
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
    STDMETHODIMP SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
    STDMETHODIMP EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override;
    STDMETHODIMP DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override;
    STDMETHODIMP DUnadvise(DWORD connection) override;
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA** advises) override;

    void SetBitmap(HBITMAP bitmap);
    // A static OLE object of the held bitmap, on the client site and storage.
    IOleObject* CreateStaticObject(IOleClientSite* site, IStorage* storage);

private:
    virtual ~CImageDataObject() = default;
    friend void InsertBitmapIntoRichEdit(IRichEditOle*, HBITMAP);
    CImageDataObject() = default;

    ULONG references_ = 0;
    bool ownsMedium_ = false;
    STGMEDIUM medium_ = {};
    FORMATETC format_ = {};
};

}  // namespace Vardmoor
