// The one window the user sees while an install runs: a modeless dialog with
// the bar, the status line, a button that reads Cancel while the run goes on
// and OK once it has ended, and the patch notes when the run has them. The
// title carries the percentage. Created, fed, finished and destroyed only on
// the user-interface thread, through the bridge.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "CommitJournal.h"

namespace Vardmoor {

struct ProgressWindow {
    HWND window = nullptr;
    bool cancelEnabled = false;  // what the button returns to after the delay
    uint32_t cancelDelay = 0;    // ms the button stays disabled after activation
    void (*onCancel)(ProgressWindow& record) = nullptr;
    HANDLE finishEvent = nullptr;  // signalled at most once, then cleared
    std::string notesPath;
    bool showNotes = false;  // the notes file exists and the view is embedded
    uint64_t barPaintedAt = 0;  // tick of the plain bar's last paint
    bool barTimer = false;      // a paint of the plain bar is due at the timer
    std::string title;          // as last set (UTF-8)
};
extern ProgressWindow g_progressWindow;

// The button's re-enable timer ("Cncl").
constexpr UINT_PTR CancelTimerId = 0x436E636C;

void ProgressWindowCreate(const std::string& notesPath);
// Toggle: hide when visible, else show. Otherwise hidden when linked to a
// launcher, else shown. Showing brings it to the foreground with the focus.
void ProgressWindowShow(bool toggle);
void ProgressWindowEnableCancel(bool enable);
void ProgressWindowSetFraction(float fraction);
void ProgressWindowSetStatus(const std::wstring& text);
// The button becomes OK; pressing it signals the event. Without a window, or
// linked to a launcher, the event is signalled at once.
void ProgressWindowFinish(HANDLE event);
void ProgressWindowDestroy();
INT_PTR CALLBACK ProgressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void CancelInstallFromProgress(ProgressWindow& record);
void ProgressWindowSignalFinished(ProgressWindow& record);

// The wait for a destination's lock that another process holds, as a
// LockWaiter, on the user-interface thread: the progress window tells of it
// (made for it when none is up, and gone with it) and its Cancel, or its
// close, gives the wait up; the thread's messages are dispatched meanwhile.
// Bounded and unseen where nobody could see the window: linked to a
// launcher, off the user-interface thread, or when it cannot be made.
LockWait ShowLockWait(const std::string& lock, const std::string& destination, bool ended);

// The bar position and the whole percent shown for a fraction.
int ProgressBarPosition(float fraction);
int ProgressPercent(float fraction);

}  // namespace Vardmoor
