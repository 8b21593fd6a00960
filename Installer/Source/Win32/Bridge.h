// The one way by which the install worker, or any other thread, gets work
// done on the user-interface thread: a function and its argument handed to
// the hidden main window, sent (waiting until it has run) or posted. Disc
// requests travel the same way. On top of that, the calls that create,
// feed, finish and destroy the progress window.
//
// The main window acts only on records that these calls registered: its
// class name is easy to guess, and a pointer posted by another process is
// never called or written through.
#pragma once
#include <string>

namespace Vardmoor {

// A heap record: the sender allocates it, the main window deletes it after
// the call. What the argument points to belongs to the function, which
// frees it.
struct UICallback {
    int (*function)(void* argument);
    void* argument;
};

// Built on the requesting thread's stack for the length of the send.
struct DiscRequest {
    const char* volumeLabel;  // empty matches any label
    const char* checkFile;    // relative to the drive root
    const char* discName;     // shown to the user
    char* result;             // 260 bytes, zeroed: receives the drive root ("D:\") or stays empty
};
constexpr size_t DiscResultSize = 260;

// Hands the call to the main window. Synchronous: returns once the
// user-interface thread has run it, after every call posted before it.
// Otherwise posted, returning at once. False when it was not delivered (no
// main window, or the post failed); the argument then stays the caller's.
bool PostToMainWindow(int (*function)(void* argument), void* argument, bool synchronous);
// The root of the drive that holds the disc ("D:\"), found by the insert-disc
// dialog on the user-interface thread; empty when the user gave up.
std::string RequestDisc(const std::string& volumeLabel, const std::string& checkFile, const std::string& discName);

// ---- The progress window --------------------------------------------------------------
// Creation and destruction are synchronous, so every call posted between
// them reaches the window while it exists.
void SendCreateProgressWindow(const std::string& notesPath);
void SendDestroyProgressWindow();
// The bar: a fraction of the whole run, 0 to 1.
void PostProgressFraction(float fraction);
// The status line.
void PostStatusText(const std::string& text);
// The status line naming the file being written. A name changes the line
// at most every 50 ms: one that comes sooner waits, and a newer one takes its
// place; the newest is shown before the window finishes or goes, and a text
// posted after it drops it.
void PostFileStatusText(const std::string& text);
// Disables Cancel until the window is finished.
void PostDisableCancelButton();
// Turns Cancel into OK and waits until the user pressed it. Returns at once
// when there is no window to press it in.
void ShowFinishedAndWait();

// ---- For the main window -------------------------------------------------------------
// Each takes the record out of the set of registered ones; false when it was
// never registered, is a record of the other kind, or was taken already.
// User-interface thread.
bool ClaimUICallback(UICallback* record);
bool ClaimDiscRequest(DiscRequest* request);

}  // namespace Vardmoor
