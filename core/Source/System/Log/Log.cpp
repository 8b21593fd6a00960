// The log module: styles, the 16 file slots, the name pool and the flush
// thread. The style table, the name pool and the header texts come from
// the C runtime heap, so logging works whatever state the allocator is in.
#include "System/Log/Log.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Lock/Lock.h"
#include "System/Module/Using.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

// The C runtime's own stream printing: mingw's headers would otherwise swap
// in their replacement, and the lines of this system are msvcrt's.
extern "C" int __cdecl MsvcrtVfprintf(FILE* stream, const char* format, va_list arguments) __asm__("_vfprintf");

namespace Vardmoor {
namespace {

// The state moves from not started to running to shut down, or straight from not started to shut
// down. Nothing moves it back, so logging that has been shut down stays off for the rest of the
// process.
constexpr int StateNotStarted = 0;
constexpr int StateRunning = 1;
constexpr int StateShutDown = -1;

// Both are milliseconds: the flush thread wakes about every 100 and sweeps once at least 5001
// ticks have passed since the last sweep.
constexpr uint32_t FlushSleep = 100;
constexpr uint32_t SweepInterval = 5001;
constexpr size_t InitialPoolSize = 4096;
// The longest base folder style 0 may give, and the longest full path.
constexpr size_t MaxBaseLength = 511;
// Counts characters without the terminator, so a longest path needs 1005 bytes and fits a buffer
// of Log::PathSize.
constexpr size_t MaxPathLength = 1004;

#define LOG_SEPARATOR "#-----------------------------------------------------------\n"

// Constant initialization gives these globals their values before any constructor runs, so a log
// call made from a static constructor in another source file finds them ready.
constinit std::atomic<int> g_state{StateNotStarted};
constinit OnceFlag g_startOnce;
constinit int64_t g_startTime = 0;
constinit Lock g_lock{};
constinit ThreadRecord* g_flushThread = nullptr;
// The result of Thread::Create. Shutdown waits for and releases the flush thread only when this is
// set.
constinit bool g_flushStarted = false;
// Wakes the flush thread: it waits its steps on this, so that the shutdown
// need not wait out a step.
constinit HANDLE g_flushWake = nullptr;

constinit LogStyle* g_styles = nullptr;
constinit int g_styleCount = 0;
// The slots live in a static array, so a slot's address stays good for the whole process, while
// the name and path in it move whenever the pool is rebuilt.
constinit LogFileSlot g_slots[Log::SlotCount] = {};

// Terminated texts packed one after another. Single texts are never freed: space left by replaced
// names and paths comes back only when InternName rebuilds the pool.
constinit char* g_pool = nullptr;
constinit size_t g_poolSize = 0;
constinit size_t g_poolUsed = 0;

// The replaceable clocks. Null selects the system time in Now() and Ticks(); they are atomic
// because the flush thread reads the ticks without the log lock.
constinit std::atomic<int64_t (*)()> g_now{nullptr};
constinit std::atomic<uint32_t (*)()> g_ticks{nullptr};

int64_t Now()
{
    int64_t (*now)() = g_now.load(std::memory_order_acquire);
    return now ? now() : Time::Now();
}

uint32_t Ticks()
{
    uint32_t (*ticks)() = g_ticks.load(std::memory_order_acquire);
    return ticks ? ticks() : uint32_t(Time::GetTickMilliseconds());
}

// Uses malloc because its blocks are released with free, header texts included. Callers do not
// test the result; an allocation failure goes to Debug::FatalError.
void* HeapAllocate(size_t size)
{
    void* block = malloc(size);
    if (!block)
        Debug::FatalError("Log: out of memory\n");
    return block;
}

// Built from g_startTime, so every file gets the same start stamp however late it is first
// written. The caller frees the text.
char* StartHeader()
{
    CalendarTime start;
    Time::ToCalendar(&start, g_startTime);
    char system[256];
    System::GetComputerName(system);
    char* text = static_cast<char*>(HeapAllocate(String::FormatBufferSize));
    // Dividing nanoseconds by 100000 leaves tenths of a millisecond, four digits: 123400000 prints
    // as 1234.
    String::Format(text, String::FormatBufferSize,
                   "\n" LOG_SEPARATOR "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n" LOG_SEPARATOR,
                   start.year, start.month, start.day, start.hour, start.minute, start.second,
                   start.nanoseconds / 100000, system);
    return text;
}

// Takes the current date, unlike StartHeader, because the file may be created days after logging
// started. The caller frees the text.
char* NewFileHeader()
{
    CalendarTime today;
    Time::ToCalendar(&today, Now());
    char system[256];
    System::GetComputerName(system);
    char* text = static_cast<char*>(HeapAllocate(String::FormatBufferSize));
    String::Format(text, String::FormatBufferSize, "\n" LOG_SEPARATOR "# %04d-%02d-%02d\n# system: %s\n" LOG_SEPARATOR,
                   today.year, today.month, today.day, system);
    return text;
}

// Grows the table so that the index is valid. Growing moves the table, which ends every LogStyle
// pointer handed out before, so this needs the log lock.
void EnsureStyles(int index)
{
    if (index < g_styleCount)
        return;
    // The first growth makes at least five entries, the four built-in styles and one zero style.
    // Later growths are exact: index 9 gives ten entries.
    int count = (index > 4 ? index : 4) + 1;
    auto* table = static_cast<LogStyle*>(HeapAllocate(sizeof(LogStyle) * size_t(count)));
    memset(table, 0, sizeof(LogStyle) * size_t(count));
    if (g_styles)
        memcpy(table, g_styles, sizeof(LogStyle) * size_t(g_styleCount));
    // Runs only on the first growth. Afterwards g_styleCount is at least 5, and changes made to
    // the built-in styles survive through the copy above.
    for (int i = g_styleCount; i < 4; ++i) {
        LogStyle& style = table[i];
        style.mode = "a";
        style.startHeader = StartHeader;
        style.newFileHeader = NewFileHeader;
        // A limit of 1 ms closes the file at practically any sweep. Zero would not do, because it
        // means style 0's limit.
        style.openLimit = i == 1 || i == 2 ? 1 : 30000;
        style.idleLimit = 15000;
        style.disabled = i == 3;
    }
    free(g_styles);
    g_styles = table;
    g_styleCount = count;
}

// Style fields with style 0's values standing in for zero ones.
const char* ModeOf(int style) { return g_styles[style].mode ? g_styles[style].mode : g_styles[0].mode; }
uint32_t OpenLimitOf(int style) { return g_styles[style].openLimit ? g_styles[style].openLimit : g_styles[0].openLimit; }
uint32_t IdleLimitOf(int style) { return g_styles[style].idleLimit ? g_styles[style].idleLimit : g_styles[0].idleLimit; }
// A flag cannot be inherited by a zero field as the limits are, so either style can switch the
// stamps off and a style cannot switch them back on against style 0.
bool StampsOf(int style) { return !g_styles[style].noTimestamp && !g_styles[0].noTimestamp; }

auto StartHeaderOf(int style) { return g_styles[style].startHeader ? g_styles[style].startHeader : g_styles[0].startHeader; }
auto NewFileHeaderOf(int style)
{
    return g_styles[style].newFileHeader ? g_styles[style].newFileHeader : g_styles[0].newFileHeader;
}

// Treats an empty base folder like a missing one, so callers test only for null.
const char* BaseOf(int style)
{
    const char* base = g_styles[style].baseFolder;
    return base && *base ? base : nullptr;
}

// Appends one text with its terminator. When the pool is full it is rebuilt
// with only the texts the slots still use, at a capacity doubled until they
// and the new text fit; the text may itself lie in the old pool.
const char* InternName(const char* text)
{
    // The length includes the terminator, here and in every sum below.
    size_t length = strlen(text) + 1;
    if (!g_pool) {
        g_poolSize = InitialPoolSize;
        g_pool = static_cast<char*>(HeapAllocate(g_poolSize));
        g_poolUsed = 0;
    }
    char* old = nullptr;
    if (g_poolUsed + length > g_poolSize) {
        // Counts only what must survive plus the new text. If that fits the present size, the new
        // pool keeps it: a full 4096-byte pool with 3000 live bytes is rebuilt at 4096, one that
        // needs 5000 at 8192.
        size_t needed = length;
        for (const LogFileSlot& slot : g_slots) {
            if (slot.name)
                needed += strlen(slot.name) + 1;
            if (slot.path)
                needed += strlen(slot.path) + 1;
        }
        size_t size = g_poolSize;
        while (size < needed)
            size *= 2;
        char* pool = static_cast<char*>(HeapAllocate(size));
        size_t used = 0;
        // Copies one text and redirects the slot's own pointer to the copy, hence the reference to
        // the pointer. Slots never used have null here and are skipped.
        auto move = [&](const char*& pointer) {
            if (!pointer)
                return;
            size_t n = strlen(pointer) + 1;
            memcpy(pool + used, pointer, n);
            pointer = pool + used;
            used += n;
        };
        for (LogFileSlot& slot : g_slots) {
            move(slot.name);
            move(slot.path);
        }
        // The old pool must outlive the copy of the new text below, since that text may point into
        // it. On the path without a rebuild this stays null and free does nothing.
        old = g_pool;
        g_pool = pool;
        g_poolSize = size;
        g_poolUsed = used;
    }
    char* at = g_pool + g_poolUsed;
    memcpy(at, text, length);
    g_poolUsed += length;
    free(old);
    return at;
}

// Closing is also what pushes the buffered lines out to the file. Calling it on a closed slot does
// nothing, and the name, path and header flag are kept for a reopening.
void CloseSlot(LogFileSlot& slot)
{
    if (slot.stream)
        fclose(slot.stream);
    slot.stream = nullptr;
}

void WriteHeader(FILE* stream, char* (*header)())
{
    if (!header)
        return;
    char* text = header();
    if (!text)
        return;
    fputs(text, stream);
    free(text);
}

// Appends all of the text or nothing. The limit leaves out the terminator, so the target needs at
// least limit + 1 bytes.
bool AppendText(char* target, size_t* length, const char* text, size_t limit)
{
    size_t n = strlen(text);
    if (*length + n > limit)
        return false;
    memcpy(target + *length, text, n);
    *length += n;
    target[*length] = 0;
    return true;
}

bool EndsWithSeparator(const char* text)
{
    size_t n = strlen(text);
    return n && (text[n - 1] == '/' || text[n - 1] == '\\');
}

// Joins two folder texts, with a separator unless the first already ends
// with one (or is empty).
bool AppendFolder(char* target, size_t* length, const char* folder, size_t limit)
{
    // Fails only when a separator is needed and does not fit. An empty target gets none, so a
    // relative folder stays relative.
    if (*length && !EndsWithSeparator(target) && !AppendText(target, length, "/", limit))
        return false;
    return AppendText(target, length, folder, limit);
}

// Runs once through g_startOnce. The lock is made before the state becomes running, because Lock()
// enters it as soon as it reads that state.
void StartLogging(void*)
{
    g_startTime = Now();
    g_lock.Initialize();
    int expected = StateNotStarted;
    // An exchange rather than a plain store, so that a shutdown that came first is not overwritten
    // with running.
    if (!g_state.compare_exchange_strong(expected, StateRunning)) {
        g_lock.Destroy();  // shut down before it ever ran
        return;
    }
    // Must exist before the thread below starts, which waits on it at once.
    Event::Create(&g_flushWake);
    g_flushStarted = Thread::Create(
        [](void*) -> uint32_t {
            uint32_t last = Ticks();
            while (g_state.load(std::memory_order_acquire) == StateRunning) {
                Event::TimedWait(FlushSleep, &g_flushWake);
                // The wait above runs in real time while this interval is measured with Ticks(),
                // so advancing a test clock by 5001 brings a sweep at the next step. The unsigned
                // difference stays right when the tick counter wraps.
                if (Ticks() - last >= SweepInterval) {
                    g_lock.Enter();
                    Log::CloseIdleFiles(false);
                    g_lock.Leave();
                    last = Ticks();
                }
            }
            return 0;
        },
        nullptr, &g_flushThread, nullptr, 0, 0);
}

const char* const LogUses[] = {"Vardmoor::File"};
// The priority constructs this registration before namespace-scope objects that have no priority
// of their own. It hands Log::Shutdown to the module registry and names the file module as one
// this module uses.
ModuleRegistration g_logModule __attribute__((init_priority(120)))("Vardmoor::Log", Log::Shutdown, LogUses, 1);

}  // namespace

namespace Log {

// On true the caller holds the log lock and must call Unlock. The range test comes first, so a bad
// index neither starts logging nor takes the lock.
bool Lock(int style)
{
    if (style < 0 || style >= MaxStyles)
        return false;
    // Two threads may log first at once (the streaming threads, pool
    // workers logging repairs): only one may make the lock and the thread.
    if (g_state.load(std::memory_order_acquire) == StateNotStarted)
        RunOnce(g_startOnce, StartLogging, nullptr);
    // Read again after the start, which leaves the state alone if a shutdown got there before it.
    if (g_state.load(std::memory_order_acquire) != StateRunning)
        return false;
    g_lock.Enter();
    EnsureStyles(style);
    return true;
}

void Unlock() { g_lock.Leave(); }

void Write(int style, const char* name, const char* format, ...)
{
    if (!Lock(style))
        return;
    if (IsEnabled(style)) {
        va_list arguments;
        va_start(arguments, format);
        WriteLocked(style, name, format, arguments);
        va_end(arguments);
    }
    Unlock();
}

void Print(const char* name, const char* format, ...)
{
    if (!Lock(0))
        return;
    if (IsEnabled(0)) {
        va_list arguments;
        va_start(arguments, format);
        WriteLocked(0, name, format, arguments);
        va_end(arguments);
    }
    Unlock();
}

bool IsEnabled(int style)
{
    if (style < 0 || style >= MaxStyles)
        return false;
    EnsureStyles(style);
    return !g_styles[style].disabled && !g_styles[0].disabled;
}

// The lock must be held from the slot lookup to the last write, so that no sweep closes the stream
// in between and no other thread's text lands between prefix and line.
void WriteLocked(int style, const char* name, const char* format, va_list arguments)
{
    if (!format || !IsEnabled(style))
        return;
    LogFileSlot* slot = OpenFile(style, name);
    if (!slot)
        return;
    if (StampsOf(style)) {
        CalendarTime now;
        Time::ToCalendar(&now, Now());
        char prefix[32];
        String::Format(prefix, sizeof prefix, "%02d:%02d:%02d.%04d ", now.hour, now.minute, now.second,
                       now.nanoseconds / 100000);
        fputs(prefix, slot->stream);
    }
    MsvcrtVfprintf(slot->stream, format, arguments);
    // Restarts the idle limit only. The open limit still counts from openTime, so a file written
    // without pause is closed too.
    slot->lastWriteTime = Ticks();
}

LogStyle* GetStyle(int style)
{
    if (style < 0 || style >= MaxStyles)
        return nullptr;
    EnsureStyles(style);
    return &g_styles[style];
}

const LogFileSlot* GetSlot(int index) { return index >= 0 && index < SlotCount ? &g_slots[index] : nullptr; }

LogFileSlot* FindSlot(const char* name, uint32_t now)
{
    // Compares the name as the writer passed it, before base folder and placeholders are applied.
    // Two spellings of one path therefore use two slots.
    for (LogFileSlot& slot : g_slots)
        if (slot.name && strcmp(slot.name, name) == 0)
            return &slot;
    for (LogFileSlot& slot : g_slots)
        if (!slot.name)
            return &slot;
    LogFileSlot* oldest = nullptr;
    // Ages are unsigned differences, which order correctly across a wrap: with now at 5, a slot
    // written at 0xFFFFFFFB is 10 ms old.
    for (LogFileSlot& slot : g_slots)
        if (!slot.stream && (!oldest || now - slot.lastWriteTime > now - oldest->lastWriteTime))
            oldest = &slot;
    if (oldest)
        return oldest;
    // Reached only when all slots are open, so the choice is by age alone.
    for (LogFileSlot& slot : g_slots)
        if (!oldest || now - slot.lastWriteTime > now - oldest->lastWriteTime)
            oldest = &slot;
    CloseSlot(*oldest);
    return oldest;
}

LogFileSlot* OpenFile(int style, const char* name)
{
    if (!name || style < 0 || style >= MaxStyles)
        return nullptr;
    EnsureStyles(style);
    uint32_t now = Ticks();
    LogFileSlot* slot = FindSlot(name, now);
    // The usual path for a burst of lines. The slot keeps the style it was opened under, even if
    // this write came with another one.
    if (slot->stream && !slot->reopen)
        return slot;
    if (slot->reopen) {
        CloseSlot(*slot);
        slot->reopen = 0;
    }
    // A failure from here on returns with the slot closed; the next write for the name starts
    // over.
    char path[PathSize];
    if (!BuildFileName(name, style, path))
        return nullptr;
    // The name goes into the slot before its path is interned: a rebuild of
    // the pool keeps only the texts the slots hold.
    if (!slot->name || strcmp(slot->name, name) != 0) {
        slot->name = InternName(name);
        // Another file now: it gets its start header on its first open.
        slot->startHeaderWritten = 0;
    }
    if (!slot->path || strcmp(slot->path, path) != 0)
        slot->path = InternName(path);
    slot->style = style;
    slot->openTime = now;
    slot->lastWriteTime = now;

    const char* mode = ModeOf(style);
    if (!mode)
        return nullptr;
    // A narrow open would read the UTF-8 path in the ANSI code page.
    WideString widePath(path);
    WideString wideMode(mode);
    // Stays true for modes other than append, so those files get a header on every reopening.
    bool isNew = true;
    if (mode[0] == 'a') {
        if (FILE* probe = _wfopen(widePath, L"r")) {
            fclose(probe);
            isNew = false;
        }
    }
    FILE* stream = _wfopen(widePath, wideMode);
    if (!stream)
        return nullptr;
    slot->stream = stream;
    // The flag belongs to the slot and is set only after a successful open, so a failed attempt
    // still leaves the header to the next one. A file that lost its slot to another gets a start
    // header again when it returns.
    if (!slot->startHeaderWritten) {
        WriteHeader(stream, StartHeaderOf(style));
        slot->startHeaderWritten = 1;
    } else if (isNew) {
        WriteHeader(stream, NewFileHeaderOf(style));
    }
    return slot;
}

void CloseFile(LogFileSlot* slot)
{
    if (slot)
        CloseSlot(*slot);
}

bool BuildFileName(const char* name, int style, char* path)
{
    path[0] = 0;
    if (!name || style < 0 || style >= MaxStyles)
        return false;
    EnsureStyles(style);
    size_t nameLength = strlen(name);
    if (nameLength >= size_t(PathSize))
        return false;
    char copy[PathSize];
    for (size_t i = 0; i <= nameLength; ++i)
        copy[i] = name[i] == '\\' ? '/' : name[i];
    // Splits at the last separator. Placeholders are replaced only in the file part; a '%' in the
    // folder part is kept as it is.
    const char* folder = nullptr;
    const char* file = copy;
    if (char* slash = strrchr(copy, '/')) {
        *slash = 0;
        folder = copy;
        file = slash + 1;
    }

    size_t length = 0;
    // With base 0 "C:/a/", base "rel/" gives "C:/a/rel/", while an absolute base "C:/c/" replaces
    // it. If both are relative, only the style's own is used. A name with an absolute folder skips
    // all this.
    if (!(folder && File::IsAbsolutePath(folder))) {
        const char* base0 = BaseOf(0);
        const char* baseS = nullptr;
        if (style != 0)
            baseS = BaseOf(style) ? BaseOf(style) : base0;
        bool fits = true;
        if (!base0) {
            if (baseS)
                fits = AppendText(path, &length, baseS, MaxPathLength);
        } else if (!baseS) {
            // Only style 0 gets here, because any other style falls back to base 0 in baseS.
            fits = AppendText(path, &length, base0, MaxBaseLength);
        } else if (File::IsAbsolutePath(base0) && !File::IsAbsolutePath(baseS)) {
            fits = AppendText(path, &length, base0, MaxPathLength) && AppendFolder(path, &length, baseS, MaxPathLength);
        } else {
            fits = AppendText(path, &length, baseS, MaxPathLength);
        }
        if (!fits)
            return false;
    }
    if (folder) {
        if (!AppendFolder(path, &length, folder, MaxPathLength))
            return false;
        // A failure shows when the file is opened.
        File::MakeDirectory(path, true);
        if (!AppendText(path, &length, "/", MaxPathLength))
            return false;
    } else if (length && !EndsWithSeparator(path) && !AppendText(path, &length, "/", MaxPathLength)) {
        return false;
    }

    // Uses the start time, not the present one, so a name with %T or %Y leads to the same path on
    // each reopening in a process.
    CalendarTime start;
    Time::ToCalendar(&start, g_startTime);
    for (const char* p = file; *p; ++p) {
        char piece[32];
        if (*p != '%') {
            piece[0] = *p;
            piece[1] = 0;
        } else if (p[1] == 'T') {
            // A start at 2023-11-14 22:13:20 gives "231114-221320".
            String::Format(piece, sizeof piece, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month, start.day,
                           start.hour, start.minute, start.second);
            ++p;
        } else if (p[1] == 'Y') {
            String::Format(piece, sizeof piece, "%02d%02d%02d", start.year % 100, start.month, start.day);
            ++p;
        } else if (p[1] == '%') {
            String::Copy(piece, "%", sizeof piece);
            ++p;
        } else {
            // Any other letter goes with its '%'.
            if (!p[1])
                break;
            ++p;
            continue;
        }
        // A cut name would be another file.
        if (!AppendText(path, &length, piece, MaxPathLength))
            return false;
    }
    for (char* p = path; *p; ++p)
        if (*p == '/')
            *p = '\\';
    return true;
}

void CloseIdleFiles(bool atShutdown)
{
    uint32_t now = Ticks();
    for (LogFileSlot& slot : g_slots) {
        if (!slot.stream)
            continue;
        // Both limits must be exceeded, not just reached. The style index is covered by the table,
        // since OpenFile grew it before storing the style.
        if (atShutdown || now - slot.openTime > OpenLimitOf(slot.style) || now - slot.lastWriteTime > IdleLimitOf(slot.style))
            CloseSlot(slot);
    }
}

void Shutdown()
{
    // The exchange lets one caller do the work; a second one returns. Before the first use it only
    // marks the state, which keeps logging from starting later.
    if (g_state.exchange(StateShutDown) != StateRunning)
        return;
    if (g_flushStarted) {
        // The state has already changed, so the woken thread leaves its loop. The log lock must
        // not be held across the wait, since the thread may need it to finish a sweep.
        Event::Set(&g_flushWake);
        Thread::Wait(g_flushThread);
        Thread::Release(g_flushThread);
        g_flushThread = nullptr;
    }
    Event::Close(&g_flushWake);
    g_flushWake = nullptr;
    // Lets a write in progress finish.
    g_lock.Enter();
    g_lock.Leave();
    CloseIdleFiles(true);
    g_lock.Destroy();
    free(g_styles);
    g_styles = nullptr;
    g_styleCount = 0;
    free(g_pool);
    g_pool = nullptr;
    g_poolSize = g_poolUsed = 0;
    // These texts lay in the pool just freed.
    for (LogFileSlot& slot : g_slots)
        slot.name = slot.path = nullptr;
}

// Null brings back the system clock. The start time is read once when logging starts, so a later
// change affects only stamps, new-file headers and ages.
void SetClock(int64_t (*now)(), uint32_t (*ticks)())
{
    g_now.store(now, std::memory_order_release);
    g_ticks.store(ticks, std::memory_order_release);
}

}  // namespace Log
}  // namespace Vardmoor
