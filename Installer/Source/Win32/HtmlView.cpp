/*
 * Hosts the web browser control in a plain window, answering the COM interfaces it asks of its
 * host with static tables of functions. EmbedBrowser allocates a BrowserHost whose fields point at
 * those tables; the control calls back with the address of a field, and HostOf turns that into the
 * record. The record's address sits in the window's GWLP_USERDATA, where navigating, resizing and
 * scroll reading find it. UnembedBrowser closes the control and frees the record. No references
 * are counted: the record lives from embedding to unembedding, whatever the control still holds.
 */
#include "Win32/HtmlView.h"

#include <exdisp.h>
#include <mshtmhst.h>
#include <mshtml.h>

#include <cstddef>

#include "Win32/ComRelease.h"

namespace Vardmoor {

namespace {

// The interface tables: plain __stdcall functions whose first argument is
// the address of the record's field that points at the table.
template <HRESULT Result, typename... Arguments>
HRESULT STDMETHODCALLTYPE Answer(void*, Arguments...)
{
    // Arguments must spell out the parameter types of the table slot. With __stdcall on 32-bit
    // Windows the called function clears the stack, so a wrong list would unbalance it; the typed
    // slots refuse one at compile time.
    return Result;
}

// A method that answers with an empty result.
template <HRESULT Result, typename Out, typename... Arguments>
HRESULT STDMETHODCALLTYPE AnswerNull(void*, Arguments..., Out** out)
{
    // Cleared even when the answer is a refusal, so the caller finds no stray pointer. Out is the
    // type pointed to, and the parameters before it follow in the template list: <S_FALSE,
    // wchar_t, DWORD, LPWSTR> takes a DWORD, an LPWSTR and last a wchar_t**.
    if (out)
        *out = nullptr;
    return Result;
}

// Serves as both AddRef and Release. The count is a constant 1, so no Release from the control can
// free a record; only GlobalFree does that.
ULONG STDMETHODCALLTYPE NoCount(void*)
{
    return 1;
}

// Steps back from the address of a field to the start of its record. With a Field of 8, a self of
// 0x1008 gives the host at 0x1000. The offset must be that of the field the call came through.
template <size_t Field>
BrowserHost* HostOf(void* self)
{
    return reinterpret_cast<BrowserHost*>(static_cast<char*>(self) - Field);
}

// The three site interfaces all answer through here, so a given interface has the same address
// whichever of them was asked, and IUnknown is one address for the record, as COM identity
// demands. Nothing is added to a count, because NoCount keeps none.
HRESULT QueryHost(BrowserHost* host, REFIID riid, void** object)
{
    if (!object)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOleClientSite)) {
        *object = &host->clientSite;
    } else if (IsEqualIID(riid, IID_IOleInPlaceSite)) {
        *object = &host->inPlaceSite;
    } else if (IsEqualIID(riid, IID_IDocHostUIHandler)) {
        *object = &host->uiHandler;
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

// Each table gets its own instance, as the way back to the record differs with the field the call
// arrived through.
template <size_t Field>
HRESULT STDMETHODCALLTYPE QueryThroughSite(void* self, REFIID riid, void** object)
{
    return QueryHost(HostOf<Field>(self), riid, object);
}

// Shared by the in-place site and the frame, which both name the window given to EmbedBrowser.
template <size_t Field>
HRESULT STDMETHODCALLTYPE GetHostWindow(void* self, HWND* window)
{
    if (!window)
        return E_POINTER;
    *window = HostOf<Field>(self)->window;
    return S_OK;
}

// ---- IOleClientSite --------------------------------------------------------
struct ClientSiteTable {
    // The control calls by position, so the slots must keep the order of the interface's methods,
    // with the three of IUnknown first. This holds for every table below; a swapped pair with
    // equal signatures would still compile.
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(void*);
    ULONG(STDMETHODCALLTYPE* Release)(void*);
    HRESULT(STDMETHODCALLTYPE* SaveObject)(void*);
    HRESULT(STDMETHODCALLTYPE* GetMoniker)(void*, DWORD, DWORD, IMoniker**);
    HRESULT(STDMETHODCALLTYPE* GetContainer)(void*, IOleContainer**);
    HRESULT(STDMETHODCALLTYPE* ShowObject)(void*);
    HRESULT(STDMETHODCALLTYPE* OnShowWindow)(void*, BOOL);
    HRESULT(STDMETHODCALLTYPE* RequestNewObjectLayout)(void*);
};
// The offset of the field that points at this table. Functions instantiated with another field's
// offset would compute a wrong record address.
constexpr size_t ClientSiteField = offsetof(BrowserHost, clientSite);
// GetContainer answers that there is no container around the site, and ShowObject agrees without
// doing anything.
const ClientSiteTable g_clientSiteTable = {
    QueryThroughSite<ClientSiteField>,
    NoCount,
    NoCount,
    Answer<E_NOTIMPL>,
    Answer<E_NOTIMPL, DWORD, DWORD, IMoniker**>,
    AnswerNull<E_NOINTERFACE, IOleContainer>,
    Answer<S_OK>,
    Answer<E_NOTIMPL, BOOL>,
    Answer<E_NOTIMPL>,
};

// ---- IOleInPlaceSite -------------------------------------------------------
constexpr size_t InPlaceSiteField = offsetof(BrowserHost, inPlaceSite);

HRESULT STDMETHODCALLTYPE GetWindowContext(void* self, IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                           LPRECT position, LPRECT clip, LPOLEINPLACEFRAMEINFO info)
{
    BrowserHost* host = HostOf<InPlaceSiteField>(self);
    // Handed out without AddRef, like the sites: the frame is a field of the record and lives as
    // long as it does.
    if (frame)
        *frame = reinterpret_cast<IOleInPlaceFrame*>(&host->inPlaceFrame);
    // Null tells the control that no document window exists apart from the frame window.
    if (document)
        *document = nullptr;
    // Without these the view is placed at 0 x 0.
    RECT client = {};
    GetClientRect(host->window, &client);
    if (position)
        *position = client;
    if (clip)
        *clip = client;
    if (info) {
        // The caller's size field stays.
        info->fMDIApp = FALSE;
        // The frame is the host window itself, and it brings no accelerator table, hence the null
        // handle and the count of 0.
        info->hwndFrame = host->window;
        info->haccel = nullptr;
        info->cAccelEntries = 0;
    }
    return S_OK;
}

// Grants the rectangle the control asks for by handing it back as both position and clip. A null
// rectangle or a missing interface changes nothing and still gives S_OK. It reads host->browser,
// which EmbedBrowser therefore sets before showing the control.
HRESULT STDMETHODCALLTYPE OnPosRectChange(void* self, LPCRECT rect)
{
    BrowserHost* host = HostOf<InPlaceSiteField>(self);
    ComRelease<IOleInPlaceObject> object;
    if (rect && SUCCEEDED(host->browser->QueryInterface(IID_IOleInPlaceObject, object.Out())) && object.pointer)
        object->SetObjectRects(rect, rect);
    return S_OK;
}

// IOleInPlaceSite derives from IOleWindow, so GetWindow and ContextSensitiveHelp stand between the
// slots of IUnknown and its own.
struct InPlaceSiteTable {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(void*);
    ULONG(STDMETHODCALLTYPE* Release)(void*);
    HRESULT(STDMETHODCALLTYPE* GetWindow)(void*, HWND*);
    HRESULT(STDMETHODCALLTYPE* ContextSensitiveHelp)(void*, BOOL);
    HRESULT(STDMETHODCALLTYPE* CanInPlaceActivate)(void*);
    HRESULT(STDMETHODCALLTYPE* OnInPlaceActivate)(void*);
    HRESULT(STDMETHODCALLTYPE* OnUIActivate)(void*);
    HRESULT(STDMETHODCALLTYPE* GetWindowContext)(void*, IOleInPlaceFrame**, IOleInPlaceUIWindow**, LPRECT, LPRECT,
                                                 LPOLEINPLACEFRAMEINFO);
    HRESULT(STDMETHODCALLTYPE* Scroll)(void*, SIZE);
    HRESULT(STDMETHODCALLTYPE* OnUIDeactivate)(void*, BOOL);
    HRESULT(STDMETHODCALLTYPE* OnInPlaceDeactivate)(void*);
    HRESULT(STDMETHODCALLTYPE* DiscardUndoState)(void*);
    HRESULT(STDMETHODCALLTYPE* DeactivateAndUndo)(void*);
    HRESULT(STDMETHODCALLTYPE* OnPosRectChange)(void*, LPCRECT);
};
// CanInPlaceActivate has to answer S_OK, or the control would not activate inside the window. The
// notices of activation and deactivation are accepted without any action.
const InPlaceSiteTable g_inPlaceSiteTable = {
    QueryThroughSite<InPlaceSiteField>,
    NoCount,
    NoCount,
    GetHostWindow<InPlaceSiteField>,
    Answer<E_NOTIMPL, BOOL>,
    Answer<S_OK>,
    Answer<S_OK>,
    Answer<S_OK>,
    GetWindowContext,
    Answer<E_NOTIMPL, SIZE>,
    Answer<S_OK, BOOL>,
    Answer<S_OK>,
    Answer<E_NOTIMPL>,
    Answer<E_NOTIMPL>,
    OnPosRectChange,
};

// ---- IOleInPlaceFrame ------------------------------------------------------
constexpr size_t InPlaceFrameField = offsetof(BrowserHost, inPlaceFrame);
// Three levels of interface in a row after IUnknown: two slots of IOleWindow, four of
// IOleInPlaceUIWindow, from GetBorder to SetActiveObject, then the six of the frame itself.
struct InPlaceFrameTable {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(void*);
    ULONG(STDMETHODCALLTYPE* Release)(void*);
    HRESULT(STDMETHODCALLTYPE* GetWindow)(void*, HWND*);
    HRESULT(STDMETHODCALLTYPE* ContextSensitiveHelp)(void*, BOOL);
    HRESULT(STDMETHODCALLTYPE* GetBorder)(void*, LPRECT);
    HRESULT(STDMETHODCALLTYPE* RequestBorderSpace)(void*, LPCBORDERWIDTHS);
    HRESULT(STDMETHODCALLTYPE* SetBorderSpace)(void*, LPCBORDERWIDTHS);
    HRESULT(STDMETHODCALLTYPE* SetActiveObject)(void*, IOleInPlaceActiveObject*, LPCOLESTR);
    HRESULT(STDMETHODCALLTYPE* InsertMenus)(void*, HMENU, LPOLEMENUGROUPWIDTHS);
    HRESULT(STDMETHODCALLTYPE* SetMenu)(void*, HMENU, HOLEMENU, HWND);
    HRESULT(STDMETHODCALLTYPE* RemoveMenus)(void*, HMENU);
    HRESULT(STDMETHODCALLTYPE* SetStatusText)(void*, LPCOLESTR);
    HRESULT(STDMETHODCALLTYPE* EnableModeless)(void*, BOOL);
    HRESULT(STDMETHODCALLTYPE* TranslateAccelerator)(void*, LPMSG, WORD);
};
// The border requests are refused, so the control gets no room for toolbars in this frame. The
// active object, the menu and the status text are accepted and dropped.
const InPlaceFrameTable g_inPlaceFrameTable = {
    AnswerNull<E_NOTIMPL, void, REFIID>,
    NoCount,
    NoCount,
    GetHostWindow<InPlaceFrameField>,
    Answer<E_NOTIMPL, BOOL>,
    Answer<E_NOTIMPL, LPRECT>,
    Answer<E_NOTIMPL, LPCBORDERWIDTHS>,
    Answer<E_NOTIMPL, LPCBORDERWIDTHS>,
    Answer<S_OK, IOleInPlaceActiveObject*, LPCOLESTR>,
    Answer<E_NOTIMPL, HMENU, LPOLEMENUGROUPWIDTHS>,
    Answer<S_OK, HMENU, HOLEMENU, HWND>,
    Answer<E_NOTIMPL, HMENU>,
    Answer<S_OK, LPCOLESTR>,
    Answer<S_OK, BOOL>,
    Answer<E_NOTIMPL, LPMSG, WORD>,
};

// ---- IDocHostUIHandler -----------------------------------------------------
constexpr size_t UIHandlerField = offsetof(BrowserHost, uiHandler);

HRESULT STDMETHODCALLTYPE GetHostInfo(void*, DOCHOSTUIINFO* info)
{
    if (info) {
        info->cbSize = 20;
        info->dwDoubleClick = 0;  // the default behaviour; the flags stay as they came
    }
    return S_OK;
}

struct UIHandlerTable {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(void*);
    ULONG(STDMETHODCALLTYPE* Release)(void*);
    HRESULT(STDMETHODCALLTYPE* ShowContextMenu)(void*, DWORD, POINT*, IUnknown*, IDispatch*);
    HRESULT(STDMETHODCALLTYPE* GetHostInfo)(void*, DOCHOSTUIINFO*);
    HRESULT(STDMETHODCALLTYPE* ShowUI)(void*, DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                                       IOleInPlaceUIWindow*);
    HRESULT(STDMETHODCALLTYPE* HideUI)(void*);
    HRESULT(STDMETHODCALLTYPE* UpdateUI)(void*);
    HRESULT(STDMETHODCALLTYPE* EnableModeless)(void*, BOOL);
    HRESULT(STDMETHODCALLTYPE* OnDocWindowActivate)(void*, BOOL);
    HRESULT(STDMETHODCALLTYPE* OnFrameWindowActivate)(void*, BOOL);
    HRESULT(STDMETHODCALLTYPE* ResizeBorder)(void*, LPCRECT, IOleInPlaceUIWindow*, BOOL);
    HRESULT(STDMETHODCALLTYPE* TranslateAccelerator)(void*, LPMSG, const GUID*, DWORD);
    HRESULT(STDMETHODCALLTYPE* GetOptionKeyPath)(void*, LPOLESTR*, DWORD);
    HRESULT(STDMETHODCALLTYPE* GetDropTarget)(void*, IDropTarget*, IDropTarget**);
    HRESULT(STDMETHODCALLTYPE* GetExternal)(void*, IDispatch**);
    HRESULT(STDMETHODCALLTYPE* TranslateUrl)(void*, DWORD, LPWSTR, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* FilterDataObject)(void*, IDataObject*, IDataObject**);
};

// Written out because AnswerNull needs the out pointer as the last parameter, and here a DWORD
// follows it. S_FALSE with a null key leaves the control on its default registry settings.
HRESULT STDMETHODCALLTYPE GetOptionKeyPath(void*, LPOLESTR* key, DWORD)
{
    if (key)
        *key = nullptr;
    return S_FALSE;
}

// S_FALSE means not handled: the control treats keys itself, goes to the address unchanged and
// keeps its own drop target and data object. S_OK from ShowUI and HideUI says the host has dealt
// with the interface, so none is added.
const UIHandlerTable g_uiHandlerTable = {
    QueryThroughSite<UIHandlerField>,
    NoCount,
    NoCount,
    // Handled: no context menu is shown.
    Answer<S_OK, DWORD, POINT*, IUnknown*, IDispatch*>,
    GetHostInfo,
    Answer<S_OK, DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*, IOleInPlaceUIWindow*>,
    Answer<S_OK>,
    Answer<S_OK>,
    Answer<S_OK, BOOL>,
    Answer<S_OK, BOOL>,
    Answer<S_OK, BOOL>,
    Answer<S_OK, LPCRECT, IOleInPlaceUIWindow*, BOOL>,
    Answer<S_FALSE, LPMSG, const GUID*, DWORD>,
    GetOptionKeyPath,
    AnswerNull<S_FALSE, IDropTarget, IDropTarget*>,
    AnswerNull<S_FALSE, IDispatch>,
    AnswerNull<S_FALSE, wchar_t, DWORD, LPWSTR>,
    AnswerNull<S_FALSE, IDataObject, IDataObject*>,
};

// ---- IStorage: one for the whole program; the browser only sets its class.
struct StorageTable {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(void*);
    ULONG(STDMETHODCALLTYPE* Release)(void*);
    HRESULT(STDMETHODCALLTYPE* CreateStream)(void*, const OLECHAR*, DWORD, DWORD, DWORD, IStream**);
    HRESULT(STDMETHODCALLTYPE* OpenStream)(void*, const OLECHAR*, void*, DWORD, DWORD, IStream**);
    HRESULT(STDMETHODCALLTYPE* CreateStorage)(void*, const OLECHAR*, DWORD, DWORD, DWORD, IStorage**);
    HRESULT(STDMETHODCALLTYPE* OpenStorage)(void*, const OLECHAR*, IStorage*, DWORD, SNB, DWORD, IStorage**);
    HRESULT(STDMETHODCALLTYPE* CopyTo)(void*, DWORD, const IID*, SNB, IStorage*);
    HRESULT(STDMETHODCALLTYPE* MoveElementTo)(void*, const OLECHAR*, IStorage*, const OLECHAR*, DWORD);
    HRESULT(STDMETHODCALLTYPE* Commit)(void*, DWORD);
    HRESULT(STDMETHODCALLTYPE* Revert)(void*);
    HRESULT(STDMETHODCALLTYPE* EnumElements)(void*, DWORD, void*, DWORD, IEnumSTATSTG**);
    HRESULT(STDMETHODCALLTYPE* DestroyElement)(void*, const OLECHAR*);
    HRESULT(STDMETHODCALLTYPE* RenameElement)(void*, const OLECHAR*, const OLECHAR*);
    HRESULT(STDMETHODCALLTYPE* SetElementTimes)(void*, const OLECHAR*, const FILETIME*, const FILETIME*,
                                                const FILETIME*);
    HRESULT(STDMETHODCALLTYPE* SetClass)(void*, REFCLSID);
    HRESULT(STDMETHODCALLTYPE* SetStateBits)(void*, DWORD, DWORD);
    HRESULT(STDMETHODCALLTYPE* Stat)(void*, STATSTG*, DWORD);
};
// The functions use no state, not even their first argument, so one constant table can serve any
// number of controls at once.
const StorageTable g_storageTable = {
    AnswerNull<E_NOTIMPL, void, REFIID>,
    NoCount,
    NoCount,
    AnswerNull<E_NOTIMPL, IStream, const OLECHAR*, DWORD, DWORD, DWORD>,
    AnswerNull<E_NOTIMPL, IStream, const OLECHAR*, void*, DWORD, DWORD>,
    AnswerNull<E_NOTIMPL, IStorage, const OLECHAR*, DWORD, DWORD, DWORD>,
    AnswerNull<E_NOTIMPL, IStorage, const OLECHAR*, IStorage*, DWORD, SNB, DWORD>,
    Answer<E_NOTIMPL, DWORD, const IID*, SNB, IStorage*>,
    Answer<E_NOTIMPL, const OLECHAR*, IStorage*, const OLECHAR*, DWORD>,
    Answer<E_NOTIMPL, DWORD>,
    Answer<E_NOTIMPL>,
    AnswerNull<E_NOTIMPL, IEnumSTATSTG, DWORD, void*, DWORD>,
    Answer<E_NOTIMPL, const OLECHAR*>,
    Answer<E_NOTIMPL, const OLECHAR*, const OLECHAR*>,
    Answer<E_NOTIMPL, const OLECHAR*, const FILETIME*, const FILETIME*, const FILETIME*>,
    Answer<S_OK, REFCLSID>,
    Answer<E_NOTIMPL, DWORD, DWORD>,
    Answer<E_NOTIMPL, STATSTG*, DWORD>,
};
// A COM object is seen as the address of a pointer to its table. This variable is that pointer,
// and EmbedBrowser passes its address as the IStorage; passing the table's own address would be
// one level short.
const StorageTable* const g_storage = &g_storageTable;

// The cast works because the field holds the table pointer, which is all a caller of a COM
// interface reads from the object.
IOleClientSite* ClientSite(BrowserHost* host)
{
    return reinterpret_cast<IOleClientSite*>(&host->clientSite);
}

// When set, it answers BrowserGetScroll instead of the control. One pointer for all windows.
BrowserScrollQuery g_scrollQuery = nullptr;

// Expects a client rectangle, whose left and top are 0, so right and bottom are the width and
// height: {0, 0, 640, 480} places a view of 640 x 480. The first failing call ends the chain and
// gives false.
bool PlaceView(IOleObject* browser, const RECT& rect)
{
    ComRelease<IWebBrowser2> web;
    if (FAILED(browser->QueryInterface(IID_IWebBrowser2, web.Out())) || !web.pointer)
        return false;
    return SUCCEEDED(web->put_Left(0)) && SUCCEEDED(web->put_Top(0)) && SUCCEEDED(web->put_Width(rect.right)) &&
           SUCCEEDED(web->put_Height(rect.bottom));
}

// Close comes before the last Release and may call back into the site, so the record must still be
// allocated here; both callers free it afterwards.
void CloseBrowser(IOleObject* browser)
{
    browser->Close(OLECLOSE_NOSAVE);
    browser->Release();
}

}  // namespace

// Gives 0 when the control is shown, -1 without memory for the record, -2 when the control cannot
// be created and -3 when it cannot be shown or placed. A failure releases what was made, so the
// caller has nothing to undo. GWLP_USERDATA is overwritten unread: the window must not use it for
// anything else.
int EmbedBrowser(HWND window)
{
    // GMEM_FIXED makes the returned handle the address itself. The record must not move, as the
    // control keeps pointers into it.
    BrowserHost* host = static_cast<BrowserHost*>(GlobalAlloc(GMEM_FIXED, sizeof(BrowserHost)));
    if (!host)
        return -1;
    *host = {nullptr, &g_clientSiteTable, &g_inPlaceSiteTable, &g_inPlaceFrameTable, window, &g_uiHandlerTable};
    IOleObject* browser = nullptr;
    HRESULT created = OleCreate(CLSID_WebBrowser, IID_IOleObject, OLERENDER_DRAW, nullptr, ClientSite(host),
                                reinterpret_cast<IStorage*>(const_cast<StorageTable**>(&g_storage)),
                                reinterpret_cast<void**>(&browser));
    if (FAILED(created) || !browser) {
        GlobalFree(host);
        return -2;
    }
    // Stored before DoVerb below, during which the control may call the site, and OnPosRectChange
    // needs the pointer.
    host->browser = browser;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
    browser->SetHostNames(L"My Host Name", nullptr);
    RECT rect = {};
    GetClientRect(window, &rect);
    // The order matters: the object is marked as contained, then activated in the window, and only
    // then given its place and size.
    const bool shown = SUCCEEDED(OleSetContainedObject(browser, TRUE)) &&
                       SUCCEEDED(browser->DoVerb(OLEIVERB_SHOW, nullptr, ClientSite(host), -1, window, &rect)) &&
                       PlaceView(browser, rect);
    if (!shown) {
        CloseBrowser(browser);
        GlobalFree(host);
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return -3;
    }
    return 0;
}

// Null for a null window and for one without a control. The value is taken for a record unchecked,
// so ask only about windows whose user data this code owns.
BrowserHost* GetBrowserHost(HWND window)
{
    return window ? reinterpret_cast<BrowserHost*>(GetWindowLongPtrW(window, GWLP_USERDATA)) : nullptr;
}

// Gives 0 once the request is handed over, which does not say that the page has loaded; -1 without
// a control, -5 without its browser interface, -6 when the address cannot be allocated.
int BrowserNavigate(HWND window, const wchar_t* address)
{
    BrowserHost* host = GetBrowserHost(window);
    if (!host)
        return -1;
    ComRelease<IWebBrowser2> web;
    if (FAILED(host->browser->QueryInterface(IID_IWebBrowser2, web.Out())) || !web.pointer)
        return -5;
    VARIANT url, none;
    VariantInit(&url);
    // An empty VARIANT stands for each optional argument left out: flags, target frame, post data
    // and headers.
    VariantInit(&none);
    url.vt = VT_BSTR;
    url.bstrVal = SysAllocString(address ? address : L"");
    if (!url.bstrVal)
        return -6;
    web->Navigate2(&url, &none, &none, &none, &none);
    // Frees the address string as well, since the VARIANT owns it through VT_BSTR.
    VariantClear(&url);
    return 0;
}

// Only the size is set; left and top stay at the 0 that PlaceView gave them. Without a control the
// call does nothing.
void BrowserResize(HWND window, int width, int height)
{
    BrowserHost* host = GetBrowserHost(window);
    if (!host)
        return;
    ComRelease<IWebBrowser2> web;
    if (FAILED(host->browser->QueryInterface(IID_IWebBrowser2, web.Out())) || !web.pointer)
        return;
    web->put_Width(width);
    web->put_Height(height);
}

// Gives 0 with all three values, or -1. The control's values go through locals first, so a read
// that fails halfway leaves the caller's variables untouched.
int BrowserGetScroll(HWND window, long* offsetHeight, long* scrollHeight, long* scrollTop)
{
    BrowserHost* host = GetBrowserHost(window);
    if (!host)
        return -1;
    // Asked only after the host check, so a window without a control gives -1 even with a query
    // set.
    if (g_scrollQuery)
        return g_scrollQuery(window, offsetHeight, scrollHeight, scrollTop);
    // The way to the numbers: browser, document, root element. The root is needed through two
    // interfaces, as offsetHeight belongs to IHTMLElement, while scrollHeight and scrollTop belong
    // to IHTMLElement2.
    ComRelease<IWebBrowser2> web;
    ComRelease<IDispatch> document;
    ComRelease<IHTMLDocument3> document3;
    ComRelease<IHTMLElement> root;
    ComRelease<IHTMLElement2> root2;
    // S_FALSE with no document counts as failing too.
    if (FAILED(host->browser->QueryInterface(IID_IWebBrowser2, web.Out())) || !web.pointer ||
        web->get_Document(&document.pointer) != S_OK || !document.pointer ||
        FAILED(document->QueryInterface(IID_IHTMLDocument3, document3.Out())) || !document3.pointer ||
        FAILED(document3->get_documentElement(&root.pointer)) || !root.pointer ||
        FAILED(root->QueryInterface(IID_IHTMLElement2, root2.Out())) || !root2.pointer)
        return -1;
    long offset = 0, height = 0, top = 0;
    if (FAILED(root->get_offsetHeight(&offset)) || FAILED(root2->get_scrollHeight(&height)) ||
        FAILED(root2->get_scrollTop(&top)))
        return -1;
    *offsetHeight = offset;
    *scrollHeight = height;
    *scrollTop = top;
    return 0;
}

void UnembedBrowser(HWND window)
{
    BrowserHost* host = GetBrowserHost(window);
    if (!host)
        return;
    // Cleared first: a call for this window that arrives while the control closes finds no host
    // and returns early. A second UnembedBrowser does nothing for the same reason.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    CloseBrowser(host->browser);
    GlobalFree(host);
}

// Null goes back to reading the control. The function must stay callable for as long as it is set.
void SetBrowserScrollQuery(BrowserScrollQuery query)
{
    g_scrollQuery = query;
}

}  // namespace Vardmoor
