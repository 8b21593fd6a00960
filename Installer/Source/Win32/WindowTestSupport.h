// What the tests of the user interface share: the program's set-up on the
// test thread (which plays the user-interface thread), message pumping with
// bounds, and the X side of a window: its captures under the build tree,
// their pixels and the words tesseract reads in them.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {
namespace WindowTest {

// Once per process: common controls, Rich Edit, COM, the program instance
// and the hidden main window (of the product "Window Tests"), all on the
// calling thread. False when the main
// window could not be made (no display).
bool PrepareUserInterface();

// The tests that open windows: the user interface prepared before, and no
// window, cancel, install or launcher left behind.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Runs the message loop's dispatch for the time, or until the condition
// holds; false when it never did within the bound.
void Pump(DWORD milliseconds);
bool PumpUntil(const std::function<bool()>& condition, DWORD bound = 10000);

// Counts the messages this thread takes from its queue that match (timers,
// input from the X server): a test waits for the one it is about with
// PumpUntil, which has dispatched it once the count shows it. One at a time.
class QueueWatch {
public:
    explicit QueueWatch(std::function<bool(const MSG&)> match);
    ~QueueWatch();
    QueueWatch(const QueueWatch&) = delete;
    QueueWatch& operator=(const QueueWatch&) = delete;
    int Seen() const { return seen_; }

private:
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam);
    std::function<bool(const MSG&)> match_;
    HHOOK hook_;
    int seen_ = 0;
};

// A thread that plays the install worker. Its end is awaited with the
// messages pumped, since the worker may be inside a send; a test that ends
// early first runs unblock, which lets a waiting body go on.
class Worker {
public:
    explicit Worker(std::function<void()> body, std::function<void()> unblock = nullptr);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Pumps until the body has returned; false when it did not within the bound.
    bool Finish(DWORD bound = 10000);

private:
    static DWORD WINAPI Run(void* self);
    std::function<void()> body_;
    std::function<void()> unblock_;
    HANDLE thread_;
    volatile LONG done_ = 0;
};

std::wstring GetText(HWND window);
// A top-level window of this process with the class and a title that begins
// with the text; null when none.
HWND FindOwnWindow(const wchar_t* className, const std::wstring& titleStart);

// Runs show, which opens a modal dialog on this thread and returns its
// result. Once a visible dialog of this process that was not there before
// is up, check runs on this thread inside the dialog's own loop (a thread
// timer) and is expected to end it. A dialog that never shows, or that the
// check leaves open, fails the test once the bound has passed and is ended
// with -77.
int ShowWith(const std::function<int()>& show, std::function<void(HWND)> check, DWORD bound = 10000);
// The button's click as the dialog receives it: BN_CLICKED from the
// control, posted.
void Press(HWND dialog, int control);

// The wParam of every message of that kind the window has handled, from
// now until the window is destroyed (its procedure runs first).
std::shared_ptr<std::vector<WPARAM>> WatchMessages(HWND window, UINT message);

// What a dialog shows of one of its controls; the rectangle is in the
// dialog's client coordinates.
struct ControlFacts {
    int id = 0;
    std::wstring className;
    std::wstring text;
    bool visible = false;
    bool enabled = false;
    bool checked = false;
    RECT rect = {};
};
// A rectangle of the dialog's template, in dialog units, as the dialog's
// client coordinates.
RECT FromDialogUnits(HWND dialog, int x, int y, int width, int height);
// The control of that id, or facts with id 0 when there is none.
ControlFacts FactsOf(HWND dialog, int id);
// Every direct child, in z-order.
std::vector<ControlFacts> ListControls(HWND dialog);

// The X window Wine draws the window in (0 outside Wine's X11 driver).
unsigned long GetXWindow(HWND window);

// A capture of the window as the X server shows it, frame included, saved as
// <name>.png in the build tree's data folder of these tests.
struct Capture {
    std::string png;  // the Windows path of the PNG; empty when the capture failed
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
    uint32_t At(int x, int y) const;  // 0xRRGGBB
    // Whether any pixel differs from the first one.
    bool IsBlank() const;
    // The same within the region (capture coordinates).
    bool IsBlank(const RECT& region) const;
    // The pixels of the region within the tolerance of the colour (0xRRGGBB).
    int Count(const RECT& region, uint32_t colour, int tolerance = 0) const;
};
// Whether each channel of the two 0xRRGGBB colours differs by at most the
// tolerance (JPEG images reach the screen within a few steps).
bool Near(uint32_t a, uint32_t b, int tolerance = 16);
// Where the window's control lies in a capture of the window.
RECT CaptureRect(HWND window, int control);
Capture CaptureWindow(HWND window, const std::string& name);
// What the root window shows over the screen rectangle: what lies under a
// shaped window's cut corners, taken before it opens, or the window as it
// composes with them. Under Xvfb Wine's windows show black there wherever
// another window of this process lies beneath them: compare corners with a
// root that has nothing of ours under the window.
Capture CaptureScreen(const RECT& screen, const std::string& name);
// CaptureScreen over the window's GetWindowRect: the same coordinates as
// CaptureWindow's.
Capture CaptureScreenOf(HWND window, const std::string& name);
// What tesseract reads in the PNG, scaled by four first.
std::string ReadWords(const std::string& png);
// The same, lower case and with every run of blanks made one space.
std::string ReadWordsFolded(const std::string& png);

// The skin images TestData.sh draws (skin/ of the data folder), by name.
std::string SkinImage(const std::string& name);
// The names of the images the skinned frames load.
const std::vector<std::string>& SkinImageNames();
// An image of one colour (0xRRGGBB) and any size, as BMP data of 24 or 32
// bits a pixel, its rows bottom up or top down.
std::string SolidBmp(int width, int height, uint32_t rgb, int bits = 24, bool topDown = false);
// A JPEG's first segment of the marker's code (0xC0 the sequential frame),
// from its marker to its end; empty when there is none.
std::string JpegSegment(const std::string& jpeg, uint8_t code);
// The frame segment with another width and height.
std::string ResizedJpegFrame(std::string frame, int width, int height);
// The sequential JPEG with a frame of the given size hidden behind a stuffed
// "FF 00" where its frame was, and that frame after it inside a comment.
// Read as a segment, "FF 00" and its length pass over the hidden frame and
// the comment's start to the frame as it was; a decoder skips "FF 00" and
// the two bytes after it to the next marker, takes the hidden frame, and
// skips the old one with the comment. Empty for data with no such frame.
std::string JpegWithHiddenFrame(const std::string& jpeg, int width, int height);

// The test skin as the process's skin archive: the images the frames load
// packed as "enUS\NAME" (or bare names) into "SkinUpdater.zvk" in a scratch
// folder and opened as GetSkinArchive()'s handle, with the skinned look set.
// A change replaces an image's bytes, or with nullopt leaves it out. The
// destructor closes the archive and puts back the record and the look.
class TestSkin {
public:
    using Changes = std::map<std::string, std::optional<std::string>>;
    explicit TestSkin(const Changes& changes = {}, bool bareNames = false);
    ~TestSkin();
    TestSkin(const TestSkin&) = delete;
    TestSkin& operator=(const TestSkin&) = delete;
    bool Opened() const { return opened_; }
    // The archive's bytes, for packing under "InstallCD\Unpack\" of a
    // program's archive.
    std::string Bytes() const;
    // The files of the skin as packed.
    static std::vector<std::pair<std::string, std::string>> Files(const Changes& changes = {},
                                                                  bool bareNames = false);

private:
    std::string path_;
    bool opened_ = false;
    bool look_ = false;
    ArchiveHandle previous_ = nullptr;
};

// A Linux command's output, without its final line ends.
std::string RunX(const std::string& command);

}  // namespace WindowTest
}  // namespace Vardmoor
