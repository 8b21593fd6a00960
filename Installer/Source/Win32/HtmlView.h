// The HTML view: the system's WebBrowser control embedded in a static
// control of a dialog, as a minimal OLE container (no menus, toolbars,
// context menu or scripting object): navigated to a file or address, sized
// by its dialog, and asked how far its document is scrolled. The progress
// window shows the patch notes in it, the agreement dialog its page.
// User-interface thread only, with COM initialised there.
#pragma once
#include <windows.h>
#include <ole2.h>

namespace Vardmoor {

// One embedded view, in fixed global memory, its address in the host
// control's user data. The interfaces handed to the browser are the
// addresses of the table fields (the client site is &clientSite); the
// tables count no references, so the record lives until UnembedBrowser.
struct BrowserHost {
    IOleObject* browser;
    const void* clientSite;    // the IOleClientSite table
    const void* inPlaceSite;   // the IOleInPlaceSite table
    const void* inPlaceFrame;  // the IOleInPlaceFrame table
    HWND window;               // the host control
    const void* uiHandler;     // the IDocHostUIHandler table
};
static_assert(sizeof(BrowserHost) == 24);

// 0 with the browser shown in place over the host's client area; -1 no
// memory for the record; -2 the browser object could not be made; -3 it
// could not be shown (then nothing stays embedded).
int EmbedBrowser(HWND host);
// The record of a host where EmbedBrowser succeeded; null otherwise.
BrowserHost* GetBrowserHost(HWND host);
// Starts the navigation (its outcome is not reported): 0; -1 nothing
// embedded; -5 the browser has no IWebBrowser2; -6 no memory for the address.
int BrowserNavigate(HWND host, const wchar_t* address);
// Sets the view's size (the view does not follow its host by itself);
// nothing without a view, failures ignored.
void BrowserResize(HWND host, int width, int height);
// The document's root element: its offset height, scroll height and
// scroll top. 0 when all three were read; -1 otherwise, with the outputs
// untouched (nothing embedded, no document, no root element).
int BrowserGetScroll(HWND host, long* offsetHeight, long* scrollHeight, long* scrollTop);
// Closes the view without saving and frees the record; the user data is
// cleared. Nothing without a view.
void UnembedBrowser(HWND host);

// For tests: answers BrowserGetScroll on an embedded view in place of its
// document. Null restores the document's answer.
using BrowserScrollQuery = int (*)(HWND host, long* offsetHeight, long* scrollHeight, long* scrollTop);
void SetBrowserScrollQuery(BrowserScrollQuery query);

}  // namespace Vardmoor
