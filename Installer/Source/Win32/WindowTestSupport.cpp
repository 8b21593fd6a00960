#include "Win32/WindowTestSupport.h"

#include <commctrl.h>
#include <objbase.h>

#include <cctype>
#include <utility>

#include "App/InstallerEngine.h"
#include "SymbolTable.h"
#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/MainWindow.h"
#include "Win32/ProgressWindow.h"

namespace Vardmoor {
namespace WindowTest {

namespace {

struct OwnWindowSearch {
    const wchar_t* className;
    const std::wstring* titleStart;
    HWND found;
};

BOOL CALLBACK MatchOwnWindow(HWND window, LPARAM lParam)
{
    OwnWindowSearch* search = reinterpret_cast<OwnWindowSearch*>(lParam);
    if (GetWindowProcessId(window) != GetCurrentProcessId())
        return TRUE;
    wchar_t className[256] = {};
    GetClassNameW(window, className, 256);
    if (search->className && lstrcmpW(className, search->className) != 0)
        return TRUE;
    if (GetText(window).rfind(*search->titleStart, 0) != 0)
        return TRUE;
    search->found = window;
    return FALSE;
}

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
    void SetUp() override { PrepareUserInterface(); }
};
const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new UserInterfaceEnvironment);
}  // namespace

void WindowFixture::SetUp()
{
    ASSERT_TRUE(PrepareUserInterface()) << "no main window: is DISPLAY set?";
    InstallerEngine::ClearCanceled();
}

void WindowFixture::TearDown()
{
    ProgressWindowDestroy();
    InstallerEngine::SetLauncherClient(nullptr, false);
    InstallerEngine::SetInstalling(false);
    InstallerEngine::ClearCanceled();
    Pump(20);
}

void Pump(DWORD milliseconds)
{
    DWORD start = GetTickCount();
    PumpUntil([&] { return GetTickCount() - start >= milliseconds; }, milliseconds + 1000);
}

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
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

Worker::Worker(std::function<void()> body, std::function<void()> unblock)
    : body_(std::move(body)), unblock_(std::move(unblock))
{
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
}

Worker::~Worker()
{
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
    InterlockedExchange(&worker->done_, 1);
    return 0;
}

bool Worker::Finish(DWORD bound)
{
    if (!thread_)
        return false;
    bool done = PumpUntil([this] { return done_ != 0; }, bound);
    if (done)
        WaitForSingleObject(thread_, INFINITE);
    return done;
}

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

unsigned long GetXWindow(HWND window)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(GetPropA(window, "__wine_x11_whole_window")));
}

uint32_t Capture::At(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0xFFFFFFFF;
    const uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

bool Capture::IsBlank() const
{
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (At(x, y) != At(0, 0))
                return false;
        }
    }
    return true;
}

Capture CaptureWindow(HWND window, const std::string& name)
{
    // Wine paints on its own time: let it finish before the X server is read.
    UpdateWindow(window);
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    GdiFlush();
    Pump(200);
    Capture capture;
    const unsigned long xwindow = GetXWindow(window);
    if (!xwindow)
        return capture;
    const std::string png = CaptureFolder() + name + ".png";
    const std::string rgb = CaptureFolder() + name + ".rgb";
    DeleteFileA(png.c_str());
    std::string size = RunX("xwd -silent -id " + std::to_string(xwindow) + " | convert xwd:- " +
                            TestSupport::Quoted(png) + " && convert " + TestSupport::Quoted(png) + " -depth 8 rgb:" +
                            TestSupport::Quoted(rgb) + " && identify -format '%w %h' " + TestSupport::Quoted(png));
    if (sscanf(size.c_str(), "%d %d", &capture.width, &capture.height) != 2)
        return Capture{};
    std::string bytes = TestSupport::ReadBytes(rgb);
    DeleteFileA(rgb.c_str());
    if (bytes.size() != size_t(capture.width) * size_t(capture.height) * 3)
        return Capture{};
    capture.rgb.assign(bytes.begin(), bytes.end());
    capture.png = png;
    return capture;
}

std::string ReadWords(const std::string& png)
{
    return RunX("convert " + TestSupport::Quoted(png) + " -resize 400% png:- | tesseract - - 2>/dev/null");
}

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

std::string RunX(const std::string& command)
{
    return TestSupport::TrimLineEnds(TestSupport::RunLinux(command));
}

}  // namespace WindowTest
}  // namespace Vardmoor
