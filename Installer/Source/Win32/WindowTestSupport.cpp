/*
 * Lets tests drive real windows from the thread that owns them and look at what is drawn. Waiting
 * goes through PumpUntil, which keeps dispatching messages, so windows stay alive while a Worker
 * runs blocking code on another thread. ShowWith handles modal dialogs, which block their caller:
 * a timer ticks inside the dialog's own loop and runs the test's check there. Pictures are read
 * from the X server as PNG files and raw pixels, so they show what was really painted. TestSkin
 * swaps the skin archive shared by the program and puts the former one back when destroyed.
 */
#include "Win32/WindowTestSupport.h"

#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "App/InstallerEngine.h"
#include "App/Startup.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/MainWindow.h"
#include "Win32/ProgressWindow.h"
#include "Win32/SkinArchive.h"

namespace Vardmoor {
namespace WindowTest {

namespace {

// Carries the question into EnumWindows and the answer out. A null className accepts any class,
// and found stays null when nothing matches.
struct OwnWindowSearch {
    const wchar_t* className;
    const std::wstring* titleStart;
    HWND found;
};

// TRUE moves on to the next window and FALSE ends the search, so the first match wins.
BOOL CALLBACK MatchOwnWindow(HWND window, LPARAM lParam)
{
    OwnWindowSearch* search = reinterpret_cast<OwnWindowSearch*>(lParam);
    if (GetWindowProcessId(window) != GetCurrentProcessId())
        return TRUE;
    wchar_t className[256] = {};
    GetClassNameW(window, className, 256);
    if (search->className && lstrcmpW(className, search->className) != 0)
        return TRUE;
    // Tests only the beginning of the title; an empty titleStart accepts any title.
    if (GetText(window).rfind(*search->titleStart, 0) != 0)
        return TRUE;
    search->found = window;
    return FALSE;
}

// Pictures go beside the test data when there is some, else into the temporary folder. They stay
// there after the run.
std::string CaptureFolder()
{
    std::string folder = TestSupport::HaveTestData() ? TestSupport::DataPath("captures\\")
                                                     : TestSupport::TempPath() + "vardmoor-captures\\";
    TestSupport::MakeFolders(folder);
    return folder;
}

}  // namespace

bool PrepareUserInterface()
{
    // A static's initialiser runs once, so later calls return the first result and a failure is
    // not tried again.
    static bool prepared = [] {
        InitCommonControls();
        LoadLibraryW(L"RichEd20.dll");
        CoInitialize(nullptr);
        SetProgramInstance(GetModuleHandleW(nullptr));
        // A class of its own: the program that the tests start looks for
        // its product's window and must not find this one.
        InstallerTest::ScopedTable product(InstallerProductData, {{"ProductName", "Window Tests"}});
        return CreateMainWindow();
    }();
    return prepared;
}

namespace {
// Before any test, so that no test's tables are in play.
class UserInterfaceEnvironment : public ::testing::Environment {
public:
    // The result is dropped here; WindowFixture::SetUp asks again and reports it.
    void SetUp() override { PrepareUserInterface(); }
};
// Registered during static initialisation, before the tests run. Google Test owns the object and
// deletes it, so nothing here may.
const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new UserInterfaceEnvironment);
}  // namespace

void WindowFixture::SetUp()
{
    // A fatal failure in SetUp keeps the test body from running without a window.
    ASSERT_TRUE(PrepareUserInterface()) << "no main window: is DISPLAY set?";
    InstallerEngine::ClearCanceled();
}

// Puts back the state that tests share, so that a progress window, launcher client or cancel from
// one does not reach the next. The closing pump lets messages still queued by this clean-up be
// handled now.
void WindowFixture::TearDown()
{
    ProgressWindowDestroy();
    InstallerEngine::SetLauncherClient(nullptr, false);
    InstallerEngine::SetInstalling(false);
    InstallerEngine::ClearCanceled();
    Pump(20);
}

// The difference is unsigned and survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32
// ms. The bound lies a second further out, so the time itself normally ends the wait.
void Pump(DWORD milliseconds)
{
    DWORD start = GetTickCount();
    PumpUntil([&] { return GetTickCount() - start >= milliseconds; }, milliseconds + 1000);
}

// Empties the queue before each look at the condition, so the effects of messages already posted
// are seen. The condition is tested at least once, even with a bound of 0. The bound is looked at
// between rounds and does not interrupt a handler that takes long.
bool PumpUntil(const std::function<bool()>& condition, DWORD bound)
{
    DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchLoopMessage(message);
        if (condition())
            return true;
        if (GetTickCount() - start > bound)
            return false;
        // Sleeps until a message comes, but 5 ms at most: a condition set by another thread sends
        // no message and would otherwise go unnoticed.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

namespace {
// A hook procedure gets no pointer of its own, so it finds its watch here. There is room for one:
// a second QueueWatch would take the first one's messages.
QueueWatch* g_watch = nullptr;
}  // namespace

QueueWatch::QueueWatch(std::function<bool(const MSG&)> match) : match_(std::move(match))
{
    g_watch = this;
    // Hooks this thread alone, which is why no module is given.
    hook_ = SetWindowsHookExW(WH_GETMESSAGE, Hook, nullptr, GetCurrentThreadId());
}

QueueWatch::~QueueWatch()
{
    // Unhooked before the pointer is cleared, so no call arrives for a watch that is going away.
    if (hook_)
        UnhookWindowsHookEx(hook_);
    g_watch = nullptr;
}

LRESULT CALLBACK QueueWatch::Hook(int code, WPARAM wParam, LPARAM lParam)
{
    // Only what is taken out of the queue: a peek that leaves it there is
    // seen again when it is taken.
    if (code == HC_ACTION && wParam == PM_REMOVE && g_watch && g_watch->match_(*reinterpret_cast<MSG*>(lParam)))
        ++g_watch->seen_;
    // Passes the message on, or other hooks of the thread would miss it.
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

Worker::Worker(std::function<void()> body, std::function<void()> unblock)
    : body_(std::move(body)), unblock_(std::move(unblock))
{
    // The thread starts at once, so body_ has to be set already, as the initialiser list does.
    // Finish returns false when no thread could be made.
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

Worker::~Worker()
{
    // A body that waits for something is released first; Finish would otherwise sit out its bound.
    if (unblock_)
        unblock_();
    Finish();
    if (thread_)
        CloseHandle(thread_);
}

DWORD WINAPI Worker::Run(void* self)
{
    Worker* worker = static_cast<Worker*>(self);
    worker->body_();
    // Set after the body has returned, with an interlocked write, so the pumping thread that sees
    // it also sees what the body wrote.
    InterlockedExchange(&worker->done_, 1);
    return 0;
}

// Pumps instead of simply waiting: a body that sends a message to a window of this thread blocks
// until it is handled, and a plain wait would leave both stuck. Returns whether the body ended
// within the bound.
bool Worker::Finish(DWORD bound)
{
    if (!thread_)
        return false;
    bool done = PumpUntil([this] { return done_ != 0; }, bound);
    // done_ is set shortly before the thread ends, so this wait is brief and makes sure that the
    // thread no longer uses this object.
    if (done)
        WaitForSingleObject(thread_, INFINITE);
    return done;
}

// Text beyond 1023 characters is cut off.
std::wstring GetText(HWND window)
{
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, 1024);
    return text;
}

HWND FindOwnWindow(const wchar_t* className, const std::wstring& titleStart)
{
    OwnWindowSearch search{className, &titleStart, nullptr};
    EnumWindows(MatchOwnWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

namespace {

// The state of one ShowWith, per thread: a worker may show its own dialog.
struct ShownDialog {
    // Dialogs open before the call, which must not be taken for the new one.
    std::vector<HWND> before;
    std::function<void(HWND)> check;
    HWND dialog = nullptr;
    DWORD start = 0;
    DWORD checked = 0;  // when the check returned
    // Used twice: for the dialog to appear, and again for it to close after the check.
    DWORD bound = 0;
    bool checking = false;  // the check may pump messages, this timer's too
    bool done = false;
};
// Timer callbacks get no pointer of their own and find the running ShowWith here.
thread_local ShownDialog* t_shown = nullptr;

struct DialogList {
    std::vector<HWND> found;
};

// #32770 is the class Windows gives to dialogs. The buffer cuts longer class names, which cannot
// then equal this short one.
BOOL CALLBACK CollectOwnDialog(HWND window, LPARAM lParam)
{
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (GetWindowProcessId(window) == GetCurrentProcessId() && lstrcmpW(className, L"#32770") == 0)
        reinterpret_cast<DialogList*>(lParam)->found.push_back(window);
    return TRUE;
}

std::vector<HWND> OwnDialogs()
{
    DialogList list;
    EnumWindows(CollectOwnDialog, reinterpret_cast<LPARAM>(&list));
    return list.found;
}

// Steps through one ShowWith on each tick: look for a new visible dialog, run the check on it
// once, then see that it closes. The ticks are dispatched by whatever loop runs on the thread, the
// modal dialog's own included, which is how code gets to run while show blocks.
void CALLBACK WatchShownDialog(HWND, UINT, UINT_PTR timer, DWORD)
{
    ShownDialog* shown = t_shown;
    if (!shown || shown->done) {
        KillTimer(nullptr, timer);
        return;
    }
    // A check that pumps messages lets this timer tick again inside it; such ticks must not start
    // the check anew.
    if (shown->checking)
        return;
    const DWORD now = GetTickCount();
    if (!shown->dialog) {
        for (HWND window : OwnDialogs()) {
            if (IsWindowVisible(window) &&
                std::find(shown->before.begin(), shown->before.end(), window) == shown->before.end()) {
                shown->dialog = window;
                break;
            }
        }
        if (!shown->dialog) {
            if (now - shown->start > shown->bound) {
                ADD_FAILURE() << "no dialog showed within " << shown->bound << " ms";
                shown->done = true;
                KillTimer(nullptr, timer);
            }
            return;
        }
        // Moved into a local so that it runs once and stays alive for the whole call.
        auto check = std::move(shown->check);
        shown->check = nullptr;
        shown->checking = true;
        check(shown->dialog);
        shown->checking = false;
        // The second bound counts from here, so a slow check is not held against the dialog.
        shown->checked = GetTickCount();
        return;
    }
    // The check has run: the dialog should be ending.
    if (IsWindow(shown->dialog) && now - shown->checked > shown->bound) {
        ADD_FAILURE() << "the dialog was still open " << shown->bound << " ms after its check";
        shown->done = true;
        KillTimer(nullptr, timer);
        // Ends the dialog by force, so that show returns and the test run goes on; -77 becomes the
        // dialog's result.
        EndDialog(shown->dialog, -77);
    }
}

}  // namespace

// Runs show, which blocks until its dialog ends, and has check called with that dialog meanwhile.
// The check has to bring about the end, by Press for instance; otherwise a failure is recorded
// after the bound and the dialog is closed. Returns what show returned.
int ShowWith(const std::function<int()>& show, std::function<void(HWND)> check, DWORD bound)
{
    ShownDialog shown;
    // Listed before show runs, or the new dialog would count as an old one.
    shown.before = OwnDialogs();
    shown.check = std::move(check);
    shown.start = GetTickCount();
    shown.bound = bound;
    ShownDialog* outer = t_shown;
    t_shown = &shown;
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, WatchShownDialog);
    const int result = show();
    shown.done = true;
    KillTimer(nullptr, timer);
    // Has to happen before shown leaves the stack. KillTimer does not take back a tick already
    // queued, and a late one must not find the dead state.
    t_shown = outer;
    return result;
}

// Posted, not sent: the call returns at once and the dialog handles the click from its own loop,
// after the check may have ended. It goes straight to the dialog without asking whether the
// control is enabled.
void Press(HWND dialog, int control)
{
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(control, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, control)));
}

namespace {

// Belongs to the subclassed window and is deleted with it. The list is shared with the test, which
// may read it after the window is gone.
struct MessageWatch {
    UINT message;
    std::shared_ptr<std::vector<WPARAM>> seen;
};

LRESULT CALLBACK WatchedProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                  DWORD_PTR data)
{
    MessageWatch* watch = reinterpret_cast<MessageWatch*>(data);
    // The window handles the message first, so an entry in the list means that the handling is
    // over.
    const LRESULT result = DefSubclassProc(window, message, wParam, lParam);
    if (message == watch->message)
        watch->seen->push_back(wParam);
    // A window's last message: the subclass has to go now, and watch is not touched after this.
    if (message == WM_NCDESTROY) {
        RemoveWindowSubclass(window, WatchedProcedure, id);
        delete watch;
    }
    return result;
}

}  // namespace

std::shared_ptr<std::vector<WPARAM>> WatchMessages(HWND window, UINT message)
{
    // A subclass is known by its procedure and id together. With a fixed id, a second watch on the
    // same window would replace the first one's data.
    static UINT_PTR next = 1;
    MessageWatch* watch = new MessageWatch{message, std::make_shared<std::vector<WPARAM>>()};
    // Taken before the hand-over, as watch may be deleted below; if subclassing fails, the
    // caller's list simply stays empty.
    auto seen = watch->seen;
    if (!SetWindowSubclass(window, WatchedProcedure, next++, reinterpret_cast<DWORD_PTR>(watch)))
        delete watch;
    return seen;
}

namespace {

ControlFacts FactsOfWindow(HWND dialog, HWND control)
{
    ControlFacts facts;
    facts.id = GetDlgCtrlID(control);
    wchar_t className[64] = {};
    GetClassNameW(control, className, 64);
    facts.className = className;
    facts.text = GetText(control);
    facts.visible = IsWindowVisible(control) != FALSE;
    facts.enabled = IsWindowEnabled(control) != FALSE;
    // The message number may mean something else to other classes, so its answer counts for a
    // Button alone.
    facts.checked = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED &&
                    lstrcmpiW(className, L"Button") == 0;
    GetWindowRect(control, &facts.rect);
    // Turns both corners from screen coordinates into those of the dialog's client area.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&facts.rect), 2);
    return facts;
}

}  // namespace

RECT FromDialogUnits(HWND dialog, int x, int y, int width, int height)
{
    // Origin and size are converted apart, as the dialog's controls are made.
    RECT rect = {x, y, width, height};
    // Each value is rounded by itself. At 6 pixels to 4 units, x 1 and width 1 both round 1.5 up
    // to 2 and put the right edge at 4; converting the edge, 2 units, would give 3.
    MapDialogRect(dialog, &rect);
    return RECT{rect.left, rect.top, rect.left + rect.right, rect.top + rect.bottom};
}

// An id the dialog does not have gives default facts, not an error.
ControlFacts FactsOf(HWND dialog, int id)
{
    HWND control = GetDlgItem(dialog, id);
    return control ? FactsOfWindow(dialog, control) : ControlFacts{};
}

// Direct children only, in their stacking order from the top.
std::vector<ControlFacts> ListControls(HWND dialog)
{
    std::vector<ControlFacts> controls;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        controls.push_back(FactsOfWindow(dialog, child));
    return controls;
}

// Wine's X11 driver keeps the X window's number in this property; without it the result is 0,
// which CaptureWindow takes as nothing to capture.
unsigned long GetXWindow(HWND window)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(GetPropA(window, "__wine_x11_whole_window")));
}

// Red, green and blue in the low 24 bits. Outside the picture the answer is 0xFFFFFFFF, which no
// pixel can equal. In a picture 10 wide, the pixel at 2,1 starts at byte (10 + 2) * 3 = 36.
uint32_t Capture::At(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0xFFFFFFFF;
    const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

// An empty capture, as a failed one returns, counts as blank.
bool Capture::IsBlank() const
{
    return IsBlank(RECT{0, 0, width, height});
}

// Blank means one colour throughout, whichever it is. The region is not clipped, so one reaching
// partly past the edge is not blank.
bool Capture::IsBlank(const RECT& region) const
{
    for (int y = region.top; y < region.bottom; ++y) {
        for (int x = region.left; x < region.right; ++x) {
            if (At(x, y) != At(region.left, region.top))
                return false;
        }
    }
    return true;
}

// The region is clipped first, so places outside the picture are never counted.
int Capture::Count(const RECT& region, uint32_t colour, int tolerance) const
{
    int count = 0;
    for (int y = std::max(0L, region.top); y < std::min(LONG(height), region.bottom); ++y) {
        for (int x = std::max(0L, region.left); x < std::min(LONG(width), region.right); ++x)
            count += Near(At(x, y), colour, tolerance);
    }
    return count;
}

// Compares the three colour bytes one by one, tolerance included: 0x102030 and 0x122030 are near
// at 2 but not at 1.
bool Near(uint32_t a, uint32_t b, int tolerance)
{
    for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance)
            return false;
    }
    return true;
}

// Measured from the window's outer frame, unlike the client coordinates in ControlFacts.
RECT CaptureRect(HWND window, int control)
{
    RECT frame = {}, rect = {};
    GetWindowRect(window, &frame);
    GetWindowRect(GetDlgItem(window, control), &rect);
    OffsetRect(&rect, -frame.left, -frame.top);
    return rect;
}

namespace {

// xwd's picture of what the arguments name, cropped when a crop is given,
// as <name>.png and its pixels.
Capture CaptureX(const std::string& xwd, const std::string& crop, const std::string& name)
{
    Capture capture;
    const std::string png = CaptureFolder() + name + ".png";
    const std::string rgb = CaptureFolder() + name + ".rgb";
    // Removes an earlier run's picture, so that a failed capture cannot pass for a new one.
    DeleteFileA(png.c_str());
    // The size is printed last, behind two &&, so a failure in convert leaves no size to read and
    // the capture comes back empty.
    std::string size = RunX("xwd -silent " + xwd + " | convert xwd:- " + crop + " " + TestSupport::Quoted(png) +
                            " && convert " + TestSupport::Quoted(png) + " -depth 8 rgb:" + TestSupport::Quoted(rgb) +
                            " && identify -format '%w %h' " + TestSupport::Quoted(png));
    if (sscanf(size.c_str(), "%d %d", &capture.width, &capture.height) != 2)
        return Capture{};
    std::string bytes = TestSupport::ReadBytes(rgb);
    DeleteFileA(rgb.c_str());
    // At trusts the byte count to fit width and height, so a short or overlong file is refused.
    if (bytes.size() != size_t(capture.width) * size_t(capture.height) * 3)
        return Capture{};
    capture.rgb.assign(bytes.begin(), bytes.end());
    capture.png = png;
    return capture;
}

// Wine paints on its own time: let it finish before the X server is read.
void SettlePainting(HWND window)
{
    UpdateWindow(window);
    // Repaints everything at once, frame and child windows included, so no stale area is captured.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    GdiFlush();
    Pump(200);
}

}  // namespace

Capture CaptureWindow(HWND window, const std::string& name)
{
    SettlePainting(window);
    const unsigned long xwindow = GetXWindow(window);
    if (!xwindow)
        return Capture{};
    return CaptureX("-id " + std::to_string(xwindow), "", name);
}

Capture CaptureScreen(const RECT& screen, const std::string& name)
{
    GdiFlush();
    const int width = screen.right - screen.left, height = screen.bottom - screen.top;
    // An empty or inverted rectangle would make no valid crop.
    if (width <= 0 || height <= 0)
        return Capture{};
    // Screen coordinates are the root's under Wine's X11 driver (no virtual
    // desktop); a rectangle reaching off the screen captures nothing.
    const std::string crop = "-crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
                             std::to_string(screen.left) + "+" + std::to_string(screen.top) + " +repage";
    Capture capture = CaptureX("-root", crop, name);
    // The crop is cut at the screen's edge, so a smaller picture shows that the rectangle reached
    // past it. From 10,20 to 110,70 the crop reads 100x50+10+20, and 100 by 50 must come back.
    if (capture.width != width || capture.height != height)
        return Capture{};
    return capture;
}

// Reads the screen where the window lies, so anything covering it is in the picture, unlike
// CaptureWindow.
Capture CaptureScreenOf(HWND window, const std::string& name)
{
    SettlePainting(window);
    RECT rect = {};
    if (!GetWindowRect(window, &rect))
        return Capture{};
    return CaptureScreen(rect, name);
}

std::string ReadWords(const std::string& png)
{
    // One thread: on a loaded machine tesseract's thread team spins against every other job and
    // can take minutes over a dialog.
    return RunX("convert " + TestSupport::Quoted(png) +
                " -resize 400% png:- | OMP_THREAD_LIMIT=1 tesseract - - 2>/dev/null");
}

// Makes recognised text comparable: lower case, each run of white space one space, none at the
// start. "Install \n Now" becomes "install now".
std::string ReadWordsFolded(const std::string& png)
{
    std::string folded;
    for (char c : ReadWords(png)) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!folded.empty() && folded.back() != ' ')
                folded += ' ';
        } else {
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return folded;
}

std::string SkinImage(const std::string& name)
{
    return TestSupport::ReadData("skin\\" + name);
}

// The first segment with this marker, marker included. Its two length bytes, high byte first,
// count themselves but not the marker, hence the extra 2: a length of 00 11 gives 19 bytes. Empty
// when the marker is missing or the data ends before the length.
std::string JpegSegment(const std::string& jpeg, uint8_t code)
{
    const size_t at = jpeg.find(std::string("\xFF") + char(code));
    if (at == std::string::npos || at + 4 > jpeg.size())
        return "";
    return jpeg.substr(at, 2 + (size_t(uint8_t(jpeg[at + 2])) << 8 | uint8_t(jpeg[at + 3])));
}

std::string ResizedJpegFrame(std::string frame, int width, int height)
{
    if (frame.size() < 9)
        return "";
    // The frame segment holds its height before its width, each high byte first: a height of 600
    // is written as 02 58.
    frame[5] = char(height >> 8);
    frame[6] = char(height);
    frame[7] = char(width >> 8);
    frame[8] = char(width);
    return frame;
}

std::string JpegWithHiddenFrame(const std::string& jpeg, int width, int height)
{
    const std::string frame = JpegSegment(jpeg, 0xC0);
    if (frame.empty())
        return "";
    const std::string hidden = ResizedJpegFrame(frame, width, height);
    // The first length covers itself, the hidden frame and the comment's four-byte header, so a
    // reader that skips by it lands on the real frame. A reader that passes over FF 00 meets the
    // hidden frame first and then skips the real one as a comment. For a 19-byte frame the lengths
    // are 25 and 21.
    const size_t skipped = hidden.size() + 6, comment = frame.size() + 2;
    const std::string stuffed = std::string("\xFF\x00", 2) + char(skipped >> 8) + char(skipped) + hidden + "\xFF\xFE" +
                                char(comment >> 8) + char(comment) + frame;
    return std::string(jpeg).replace(jpeg.find(frame), frame.size(), stuffed);
}

std::string SolidBmp(int width, int height, uint32_t rgb, int bits, bool topDown)
{
    const size_t pixel = size_t(bits) / 8;
    // Bitmap rows are padded to a multiple of four bytes: 3 pixels at 24 bits take 9 bytes and
    // fill 12.
    const size_t row = (size_t(width) * pixel + 3) / 4 * 4;
    std::string bmp(54 + row * size_t(height), '\0');
    // Writes a number low byte first, as the format wants it.
    auto put = [&](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            bmp[at + i] = char(value >> (8 * i));
    };
    put(0, 0x4D42, 2);
    put(2, uint32_t(bmp.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, uint32_t(width), 4);
    // A negative height says that the first row stored is the top one.
    put(22, uint32_t(topDown ? -height : height), 4);
    put(26, 1, 2);
    put(28, uint32_t(bits), 2);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            put(54 + row * size_t(y) + size_t(x) * pixel, rgb, int(pixel));  // blue, green, red (, 0)
    }
    return bmp;
}

const std::vector<std::string>& SkinImageNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list = {"main_backgnd.jpg", "main_backgnd_patchnote.jpg", "pref_backgnd.jpg",
                                         "progressbar.bmp", "progressbar_empty.bmp"};
        // These buttons have a disabled picture; the window's own buttons below do not.
        for (const char* set : {"cancel", "ok", "repair"}) {
            for (const char* state : {"normal", "over", "down", "disabled"})
                list.push_back(std::string("btn_") + set + "_" + state + ".jpg");
        }
        for (const char* which : {"close", "minimum"}) {
            for (const char* state : {"normal", "over", "down"})
                list.push_back(std::string("btn_window_") + which + "_" + state + ".bmp");
        }
        return list;
    }();
    return names;
}

std::vector<std::pair<std::string, std::string>> TestSkin::Files(const Changes& changes, bool bareNames)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : SkinImageNames()) {
        std::optional<std::string> bytes = SkinImage(name);
        // A change with bytes replaces the picture and one without leaves it out of the archive. A
        // change for a name not in the list has no effect.
        if (auto change = changes.find(name); change != changes.end())
            bytes = change->second;
        if (bytes)
            files.emplace_back((bareNames ? "" : "enUS\\") + name, *bytes);
    }
    return files;
}

TestSkin::TestSkin(const Changes& changes, bool bareNames)
    : path_(TestSupport::TempPath() + TestSupport::UniqueName("skin") + "\\SkinUpdater.zvk")
{
    SkinArchive* skin = GetSkinArchive();
    // Saved before anything is changed, for the destructor to put back.
    previous_ = skin->handle;
    look_ = IsSkinnedLook();
    TestSupport::MakeFolders(path_.substr(0, path_.rfind('\\')));
    ArchiveHandle handle = nullptr;
    if (InstallerTest::WriteArchive(path_, Files(changes, bareNames)) && TFileOpenArchive(path_.c_str(), 0, 0, &handle)) {
        skin->handle = handle;
        opened_ = true;
    }
    // If the archive could not be written or opened, the plain look is set and the former handle
    // stays in place.
    SetSkinnedLook(opened_);
}

TestSkin::~TestSkin()
{
    SkinArchive* skin = GetSkinArchive();
    // Closes the archive only if it is this object's own; the former one must stay open, as its
    // handle goes back into use.
    if (opened_)
        TFileCloseArchive(skin->handle);
    skin->handle = previous_;
    SetSkinnedLook(look_);
    const std::string folder = path_.substr(0, path_.rfind('\\'));
    // After the closing, as an open file may refuse deletion, and before the folder, which must be
    // empty to be removed.
    DeleteFileA(path_.c_str());
    RemoveDirectoryA(folder.c_str());
}

std::string TestSkin::Bytes() const
{
    return TestSupport::ReadBytes(path_);
}

std::string RunX(const std::string& command)
{
    return TestSupport::TrimLineEnds(TestSupport::RunLinux(command));
}

}  // namespace WindowTest
}  // namespace Vardmoor
