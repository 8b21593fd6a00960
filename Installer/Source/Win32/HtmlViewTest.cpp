// The HTML view over Wine's WebBrowser, which has no HTML engine here: it
// embeds as a blank "Shell Embedding" window, navigates and reads its
// address back, and has no document. What the host's tables answer, and the
// progress window's notes in the view.
#include <gtest/gtest.h>

#include <windows.h>
#include <exdisp.h>
#include <mshtmhst.h>

#include <string>

#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/HtmlView.h"
#include "Win32/ProgressWindow.h"
#include "Win32/Resources/ResourceIds.h"
#include "Win32/WindowTestSupport.h"

namespace Vardmoor {
namespace {

using namespace WindowTest;
using InstallerTest::ScopedTable;

// Gives each test its own visible popup with a static host control inside. The record's address
// lives in the host's user data, so a new host begins with nothing embedded.
class HtmlViewTest : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        window_ = CreateWindowExW(0, L"STATIC", L"view host", WS_POPUP | WS_VISIBLE, 100, 100, 340, 240, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
        // The frame style is drawn inside the client area, so the host's client rectangle stays
        // 300 by 200, the size the view has to fill.
        host_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_BLACKFRAME, 10, 10, 300, 200, window_,
                                reinterpret_cast<HMENU>(IDC_NOTES_VIEW), GetModuleHandleW(nullptr), nullptr);
        // This covers both windows: without a parent a WS_CHILD window cannot be created, so a
        // failed popup also leaves host_ null.
        ASSERT_NE(host_, nullptr);
    }
    void TearDown() override
    {
        // Must come before DestroyWindow, because the record is found through the host's user
        // data. It does nothing for a test that has already unembedded its view.
        UnembedBrowser(host_);
        DestroyWindow(window_);
        WindowFixture::TearDown();
    }
    HWND window_ = nullptr;
    HWND host_ = nullptr;
};

// The browser's own address, read back.
std::wstring LocationOf(HWND host)
{
    // Gives empty text when nothing is embedded, the interface is refused or there is no address
    // yet, so a polling test can simply ask again.
    BrowserHost* record = GetBrowserHost(host);
    IWebBrowser2* web = nullptr;
    if (!record || FAILED(record->browser->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web))))
        return L"";
    BSTR location = nullptr;
    std::wstring text;
    if (SUCCEEDED(web->get_LocationURL(&location)) && location)
        text = location;
    // The address is a copy that the caller has to free; a null BSTR is accepted here. The Release
    // after it pairs with the reference that QueryInterface added.
    SysFreeString(location);
    web->Release();
    return text;
}

// Compares endings only, as the browser may put a scheme in front of the path. The size check
// comes first because the subtraction would wrap round for a shorter text. With a text of 40
// characters and an end of 15, the comparison starts at 25.
bool EndsWith(const std::wstring& text, const std::wstring& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(HtmlViewTest, EmbedsTheBrowserOverTheHostsClientArea)
{
    ASSERT_EQ(EmbedBrowser(host_), 0);
    BrowserHost* record = GetBrowserHost(host_);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->window, host_);
    EXPECT_NE(record->browser, nullptr);
    // The browser's window has to be a direct child of the host; a null result means that the
    // object was made but not shown in place.
    HWND embedding = FindWindowExW(host_, nullptr, L"Shell Embedding", nullptr);
    ASSERT_NE(embedding, nullptr);
    RECT view = {}, client = {};
    GetClientRect(embedding, &view);
    GetClientRect(host_, &client);
    // Client rectangles start at 0, 0, so equal rectangles mean equal sizes, here 300 by 200.
    EXPECT_TRUE(EqualRect(&view, &client)) << view.right << " x " << view.bottom;
}

TEST_F(HtmlViewTest, TheSitesAnswerForTheirOwnInterfacesOnly)
{
    ASSERT_EQ(EmbedBrowser(host_), 0);
    BrowserHost* record = GetBrowserHost(host_);
    ASSERT_NE(record, nullptr);
    void* const clientSite = &record->clientSite;
    void* const inPlaceSite = &record->inPlaceSite;
    void* const uiHandler = &record->uiHandler;
    // IOleWindow is refused although IOleInPlaceSite derives from it: the answer goes by the exact
    // identifier, not by inheritance.
    struct Case {
        const IID* iid;
        void* expected;  // null: E_NOINTERFACE
    } cases[] = {
        {&IID_IUnknown, clientSite},       {&IID_IOleClientSite, clientSite}, {&IID_IOleInPlaceSite, inPlaceSite},
        {&IID_IDocHostUIHandler, uiHandler}, {&IID_IOleWindow, nullptr},    {&IID_IOleInPlaceFrame, nullptr},
        {&IID_IDispatch, nullptr},
    };
    // The in-place site and the UI handler answer as the client site does.
    for (void* asked : {clientSite, inPlaceSite, uiHandler}) {
        // An interface pointer is the address of a field that holds a table pointer, so the
        // address of the record's field can itself be called as a COM object.
        IUnknown* unknown = static_cast<IUnknown*>(asked);
        // Both calls answer 1 because nothing is counted; a Release can therefore not free the
        // record.
        EXPECT_EQ(unknown->AddRef(), 1u);
        EXPECT_EQ(unknown->Release(), 1u);
        for (const Case& c : cases) {
            // Starts as a non-null marker, so that the test notices a refusal that leaves the
            // output unwritten instead of setting it to null.
            void* object = reinterpret_cast<void*>(1);
            HRESULT result = unknown->QueryInterface(*c.iid, &object);
            EXPECT_EQ(result, c.expected ? S_OK : E_NOINTERFACE);
            EXPECT_EQ(object, c.expected);
        }
    }
    // The frame answers no query at all.
    IUnknown* frame = reinterpret_cast<IUnknown*>(&record->inPlaceFrame);
    // The frame differs from the sites in its code, E_NOTIMPL instead of E_NOINTERFACE, but it too
    // must clear the output.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(frame->QueryInterface(IID_IUnknown, &object), E_NOTIMPL);
    EXPECT_EQ(object, nullptr);
}

TEST_F(HtmlViewTest, TheInPlaceSiteAndTheUIHandler)
{
    ASSERT_EQ(EmbedBrowser(host_), 0);
    BrowserHost* record = GetBrowserHost(host_);
    ASSERT_NE(record, nullptr);
    IOleInPlaceSite* site = reinterpret_cast<IOleInPlaceSite*>(&record->inPlaceSite);
    HWND window = nullptr;
    EXPECT_EQ(site->GetWindow(&window), S_OK);
    EXPECT_EQ(window, host_);
    IOleInPlaceFrame* frame = nullptr;
    // A non-null marker again: the site has no document window to offer and has to say so by
    // writing null.
    IOleInPlaceUIWindow* document = reinterpret_cast<IOleInPlaceUIWindow*>(1);
    RECT position = {}, clip = {};
    OLEINPLACEFRAMEINFO info = {};
    // These values are deliberately unlike the expected answers, so each field shows whether the
    // site wrote it. Only cb is to survive.
    info.cb = 1234;
    info.fMDIApp = TRUE;
    info.cAccelEntries = 9;
    EXPECT_EQ(site->GetWindowContext(&frame, &document, &position, &clip, &info), S_OK);
    EXPECT_EQ(static_cast<void*>(frame), &record->inPlaceFrame);
    EXPECT_EQ(document, nullptr);
    RECT client = {};
    GetClientRect(host_, &client);
    EXPECT_TRUE(EqualRect(&position, &client));
    EXPECT_TRUE(EqualRect(&clip, &client));
    EXPECT_EQ(info.cb, 1234u);  // the caller's size stays
    EXPECT_FALSE(info.fMDIApp);
    EXPECT_EQ(info.hwndFrame, host_);
    EXPECT_EQ(info.haccel, nullptr);
    EXPECT_EQ(info.cAccelEntries, 0u);
    // The site and the frame report the same window, as the host control plays both parts.
    EXPECT_EQ(frame->GetWindow(&window), S_OK);
    EXPECT_EQ(window, host_);
    EXPECT_EQ(site->Scroll(SIZE{1, 2}), E_NOTIMPL);

    IDocHostUIHandler* handler = reinterpret_cast<IDocHostUIHandler*>(&record->uiHandler);
    DOCHOSTUIINFO host = {};
    // Unlike cb above, this size is overwritten: five fields of 4 bytes give 20 in a 32-bit build.
    // The flags pass through unchanged and the double-click field is reset to 0.
    host.cbSize = 99;
    host.dwFlags = 0x1234;
    host.dwDoubleClick = 7;
    EXPECT_EQ(handler->GetHostInfo(&host), S_OK);
    EXPECT_EQ(host.cbSize, 20u);
    EXPECT_EQ(host.dwFlags, 0x1234u);
    EXPECT_EQ(host.dwDoubleClick, 0u);
    POINT at = {5, 5};
    // Taken as shown: no context menu comes.
    EXPECT_EQ(handler->ShowContextMenu(0, &at, nullptr, nullptr), S_OK);
    IDispatch* external = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(handler->GetExternal(&external), S_FALSE);
    EXPECT_EQ(external, nullptr);
    wchar_t url[] = L"file:///x";
    LPWSTR translated = url;
    // S_FALSE with a null output means that the address was not translated, so the browser goes on
    // with the one it has.
    EXPECT_EQ(handler->TranslateUrl(0, url, &translated), S_FALSE);
    EXPECT_EQ(translated, nullptr);
}

TEST_F(HtmlViewTest, NavigatesButHasNoDocumentToMeasure)
{
    ASSERT_EQ(EmbedBrowser(host_), 0);
    const std::wstring address = L"C:\\notes\\Notes.html?enUS";
    EXPECT_EQ(BrowserNavigate(host_, address.c_str()), 0);
    // Navigation goes on after BrowserNavigate has returned 0, so messages are pumped until the
    // browser reports the address.
    EXPECT_TRUE(PumpUntil([&] { return EndsWith(LocationOf(host_), address); })) << TestSupport::Narrow(LocationOf(host_).c_str());
    // Three different values show that a failed call writes none of the outputs, not even some of
    // them before it gives up.
    long offset = 11, height = 22, top = 33;
    EXPECT_EQ(BrowserGetScroll(host_, &offset, &height, &top), -1);
    EXPECT_EQ(offset, 11);
    EXPECT_EQ(height, 22);
    EXPECT_EQ(top, 33);
    // There is no result to check; the call only has to get through on a live view.
    BrowserResize(host_, 123, 45);
}

TEST_F(HtmlViewTest, AfterTheUnembedNothingIsLeftToUse)
{
    ASSERT_EQ(EmbedBrowser(host_), 0);
    UnembedBrowser(host_);
    EXPECT_EQ(GetBrowserHost(host_), nullptr);
    // The cleared user data is what makes the later calls see no view; a leftover address would
    // lead them to freed memory.
    EXPECT_EQ(GetWindowLongPtrW(host_, GWLP_USERDATA), 0);
    EXPECT_EQ(FindWindowExW(host_, nullptr, L"Shell Embedding", nullptr), nullptr);
    long offset = 11, height = 22, top = 33;
    EXPECT_EQ(BrowserNavigate(host_, L"C:\\x.html"), -1);
    EXPECT_EQ(BrowserGetScroll(host_, &offset, &height, &top), -1);
    EXPECT_EQ(offset, 11);
    BrowserResize(host_, 10, 10);
    // A second unembed has to be harmless, since TearDown makes one as well.
    UnembedBrowser(host_);
    // Embedded again, it works as the first time.
    EXPECT_EQ(EmbedBrowser(host_), 0);
    EXPECT_NE(GetBrowserHost(host_), nullptr);
}

TEST_F(HtmlViewTest, TheProgressWindowShowsItsNotesInTheView)
{
    TestSupport::ScratchFolder folder("notes-view");
    const std::string notes = folder / "Notes.html";
    ASSERT_TRUE(TestSupport::WriteBytes(notes, "<!DOCTYPE html><html><body>Notes</body></html>"));
    // Must be in place before the window is created: the locale code becomes the "?enUS" at the
    // end of the notes' address.
    ScopedTable product(InstallerProductData, {{"ProductLocaleCode", "enUS"}});
    ProgressWindowCreate(notes);
    HWND window = g_progressWindow.window;
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(g_progressWindow.showNotes);
    HWND host = GetDlgItem(window, IDC_NOTES_VIEW);
    // Asserted before the wait, because without a record LocationOf gives only empty text and the
    // pump would run until it gave up.
    ASSERT_NE(GetBrowserHost(host), nullptr);
    EXPECT_TRUE(PumpUntil([&] { return EndsWith(LocationOf(host), L"Notes.html?enUS"); }))
        << TestSupport::Narrow(LocationOf(host).c_str());
    // With its notes the window grows in height too.
    RECT rect;
    GetWindowRect(window, &rect);
    SetWindowPos(window, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
    GetWindowRect(window, &rect);
    EXPECT_EQ(rect.bottom - rect.top, 500);
    // Called while the notes file and the product table still exist, as both go at the end of the
    // scope.
    ProgressWindowDestroy();
    EXPECT_FALSE(g_progressWindow.showNotes);
}

}  // namespace
}  // namespace Vardmoor
