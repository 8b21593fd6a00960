#include "Win32/Bridge.h"

#include <windows.h>

#include <cstring>
#include <map>

#include "InstallerStrings.h"
#include "System/Lock/Lock.h"
#include "System/Time/Time.h"
#include "Win32/MainWindow.h"
#include "Win32/ProgressWindow.h"

namespace Vardmoor {

namespace {

// A record is claimed only under the message of its own kind: a callback's
// address posted as a disc request would be written through, a disc request's
// label called as a function.
enum class RecordKind { callback, discRequest };

// The records in flight. Senders add, the user-interface thread takes; the
// main window acts on nothing else.
struct Registry {
    Registry() { lock.Initialize(); }
    Lock lock;
    std::map<const void*, RecordKind> records;
};

Registry& Records()
{
    static Registry registry;
    return registry;
}

void Register(const void* record, RecordKind kind)
{
    Registry& registry = Records();
    LockHolder hold(registry.lock);
    registry.records[record] = kind;
}

// True when the record was still registered, as that kind.
bool Unregister(const void* record, RecordKind kind)
{
    Registry& registry = Records();
    LockHolder hold(registry.lock);
    auto found = registry.records.find(record);
    if (found == registry.records.end() || found->second != kind)
        return false;
    registry.records.erase(found);
    return true;
}

// A registered record, posted; freed again when the post fails.
bool Post(HWND window, int (*function)(void*), void* argument)
{
    UICallback* record = new UICallback{function, argument};
    Register(record, RecordKind::callback);
    if (PostMessageW(window, WM_APP_UI_CALLBACK, reinterpret_cast<WPARAM>(record), 0))
        return true;
    Unregister(record, RecordKind::callback);
    delete record;
    return false;
}

// A registered record, sent from the window's own thread: the window procedure
// runs at once. A record that ran has been deleted (and its address may
// serve another sender already): the window's answer tells, not the set.
bool SendRecord(HWND window, int (*function)(void*), void* argument)
{
    UICallback* record = new UICallback{function, argument};
    Register(record, RecordKind::callback);
    if (SendMessageW(window, WM_APP_UI_CALLBACK, reinterpret_cast<WPARAM>(record), 0) == 1)
        return true;
    Unregister(record, RecordKind::callback);
    delete record;
    return false;
}

// Another thread's synchronous call: run in queue order, then signalled.
struct QueuedCall {
    int (*function)(void*);
    void* argument;
    HANDLE done;
};

int RunQueuedCall(void* argument)
{
    QueuedCall* call = static_cast<QueuedCall*>(argument);
    call->function(call->argument);
    Event::Set(&call->done);
    return 0;
}

// Posts the call; when that fails, the argument is freed with its deleter.
template <typename T>
void PostOwned(int (*function)(void*), T* argument)
{
    if (!PostToMainWindow(function, argument, false))
        delete argument;
}

// A file's name on the status line changes it at most every StatusInterval
// ms, always ending on the newest. The worker names every file it opens;
// drawing each name cost the user-interface thread a repaint through the X11
// driver, and both threads took turns at the Wine server. So the newest name
// waits in one slot, one message at a time carries it, and a timer shows
// what came too soon. Every other text goes at once, and drops a name that
// came before it.
constexpr uint64_t StatusInterval = 50;
constexpr UINT_PTR StatusTimer = 0x5354;  // the main window's

struct StatusSlot {
    StatusSlot() { lock.Initialize(); }
    Lock lock;
    std::string text;
    bool hasText = false;
    bool waiting = false;  // a message or the timer is on its way to show it
    uint64_t shownAt = 0;  // user-interface thread only
};

StatusSlot& Status()
{
    static StatusSlot slot;
    return slot;
}

// User-interface thread: the newest text onto the line, if any is waiting.
void ShowWaitingStatus()
{
    StatusSlot& slot = Status();
    if (HWND window = GetMainWindowHandle())
        KillTimer(window, StatusTimer);
    std::string text;
    {
        LockHolder hold(slot.lock);
        slot.waiting = false;
        if (!slot.hasText)
            return;
        slot.hasText = false;
        text.swap(slot.text);
    }
    slot.shownAt = Time::GetTickMilliseconds();
    ProgressWindowSetStatus(UTF8StringToWide(text));
}

void CALLBACK StatusTimerCall(HWND, UINT, UINT_PTR, DWORD) { ShowWaitingStatus(); }

int SetStatusCall(void* argument)
{
    std::string* text = static_cast<std::string*>(argument);
    ProgressWindowSetStatus(UTF8StringToWide(*text));
    delete text;
    return 0;
}

int SetFileStatusCall(void*)
{
    StatusSlot& slot = Status();
    uint64_t since = Time::GetTickMilliseconds() - slot.shownAt;
    HWND window = GetMainWindowHandle();
    if (slot.shownAt && since < StatusInterval && window &&
        SetTimer(window, StatusTimer, UINT(StatusInterval - since), StatusTimerCall))
        return 0;
    ShowWaitingStatus();
    return 0;
}

int CreateProgressWindowCall(void* argument)
{
    std::string* path = static_cast<std::string*>(argument);
    ProgressWindowCreate(*path);
    delete path;
    return 0;
}

int DestroyProgressWindowCall(void*)
{
    // Every text posted before reaches the window (and a launcher) first.
    ShowWaitingStatus();
    ProgressWindowDestroy();
    return 0;
}

int SetFractionCall(void* argument)
{
    float* fraction = static_cast<float*>(argument);
    ProgressWindowSetFraction(*fraction);
    delete fraction;
    return 0;
}

int DisableCancelCall(void*)
{
    ProgressWindowEnableCancel(false);
    return 0;
}

int FinishCall(void* argument)
{
    ShowWaitingStatus();
    ProgressWindowFinish(*static_cast<HANDLE*>(argument));
    return 0;
}

}  // namespace

bool PostToMainWindow(int (*function)(void*), void* argument, bool synchronous)
{
    HWND window = GetMainWindowHandle();
    if (!window)
        return false;
    // Windows hands a thread the messages sent to it before the ones posted
    // earlier: a sent destroy would overtake the fractions posted before it.
    // So another thread's synchronous call queues behind its posts and waits
    // for its turn to have run. On the user-interface thread itself it runs
    // at once.
    if (synchronous && GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
        QueuedCall call{function, argument, nullptr};
        Event::Create(&call.done);
        const bool posted = Post(window, RunQueuedCall, &call);
        if (posted)
            Event::Wait(&call.done);
        Event::Close(&call.done);
        return posted;
    }
    if (synchronous)
        return SendRecord(window, function, argument);
    return Post(window, function, argument);
}

bool ClaimUICallback(UICallback* record)
{
    return Unregister(record, RecordKind::callback);
}

bool ClaimDiscRequest(DiscRequest* request)
{
    return Unregister(request, RecordKind::discRequest);
}

std::string RequestDisc(const std::string& volumeLabel, const std::string& checkFile, const std::string& discName)
{
    char result[DiscResultSize] = {};
    DiscRequest request{volumeLabel.c_str(), checkFile.c_str(), discName.c_str(), result};
    Register(&request, RecordKind::discRequest);
    if (HWND window = GetMainWindowHandle())
        SendMessageW(window, WM_APP_DISC_REQUEST, 0, reinterpret_cast<LPARAM>(&request));
    Unregister(&request, RecordKind::discRequest);
    result[DiscResultSize - 1] = '\0';
    return result;
}

void SendCreateProgressWindow(const std::string& notesPath)
{
    std::string* path = new std::string(notesPath);
    if (!PostToMainWindow(CreateProgressWindowCall, path, true))
        delete path;
}

void SendDestroyProgressWindow()
{
    PostToMainWindow(DestroyProgressWindowCall, nullptr, true);
}

void PostProgressFraction(float fraction)
{
    PostOwned(SetFractionCall, new float(fraction));
}

void PostStatusText(const std::string& text)
{
    StatusSlot& slot = Status();
    {
        LockHolder hold(slot.lock);
        slot.hasText = false;
    }
    PostOwned(SetStatusCall, new std::string(text));
}

void PostFileStatusText(const std::string& text)
{
    StatusSlot& slot = Status();
    {
        LockHolder hold(slot.lock);
        slot.text = text;
        slot.hasText = true;
        if (slot.waiting)
            return;
        slot.waiting = true;
    }
    if (!PostToMainWindow(SetFileStatusCall, nullptr, false)) {
        LockHolder hold(slot.lock);
        slot.waiting = false;
    }
}

void PostDisableCancelButton()
{
    PostToMainWindow(DisableCancelCall, nullptr, false);
}

void ShowFinishedAndWait()
{
    HANDLE event = nullptr;
    Event::Create(&event);
    // The window signals at once when it does not exist; a post that never
    // arrives has nobody to signal, so there is nothing to wait for.
    if (PostToMainWindow(FinishCall, &event, false))
        Event::Wait(&event);
    Event::Close(&event);
}

}  // namespace Vardmoor
