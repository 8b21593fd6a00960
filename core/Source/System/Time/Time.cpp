#include "System/Time/Time.h"

#include "System/Time/TimeLocal.h"

#include <atomic>

namespace Vardmoor {

namespace {

// Bounds of the FILETIMEs whose library time fits in 64 bits.
constexpr uint64_t kFileTimeLow = 33677863631452241ULL;    // this or less: INT64_MIN
constexpr uint64_t kFileTimeHigh = 218145304368547758ULL;  // above: INT64_MAX

const int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

uint64_t FileTimeValue(FILETIME fileTime) {
    return (uint64_t)fileTime.dwHighDateTime << 32 | fileTime.dwLowDateTime;
}

bool IsLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Windows refuses an impossible date; Wine moves it on (2100-02-29 becomes
// March 1), so it is checked here the same way everywhere.
bool IsValidDate(const CalendarTime& c) {
    if (c.year < 1601 || c.year > 30827 || c.month < 1 || c.month > 12 || c.day < 1) return false;
    static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int32_t days = kDays[c.month - 1] + (c.month == 2 && IsLeapYear(c.year) ? 1 : 0);
    return c.day <= days && c.hour >= 0 && c.hour < 24 && c.minute >= 0 && c.minute < 60 && c.second >= 0 &&
           c.second < 60;
}

// Tick state: the last system tick seen, the base that grows by 2^32 at each
// wrap, and the spin-lock word.
uint32_t g_lastTick = 0;
uint64_t g_tickBase = 0;
volatile long g_tickLock = 0;

uint32_t SystemTick() { return GetTickCount(); }
Time::TickSource g_tickSource = &SystemTick;

}  // namespace

namespace Time {

int64_t Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return FromFileTime(now);
}

int64_t FromFileTime(FILETIME fileTime) {
    uint64_t value = FileTimeValue(fileTime);
    if (value <= kFileTimeLow) return INT64_MIN;
    if (value > kFileTimeHigh) return INT64_MAX;
    // After the clamp the difference times 100 fits; the FILETIME times 100
    // alone would not.
    return ((int64_t)value - FileTimeOfEpoch) * 100;
}

FILETIME ToFileTime(int64_t time) {
    int64_t units = time / 100;
    if (time % 100 < 0) --units;  // toward minus infinity
    uint64_t value = (uint64_t)(units + FileTimeOfEpoch);
    FILETIME fileTime;
    fileTime.dwLowDateTime = (DWORD)value;
    fileTime.dwHighDateTime = (DWORD)(value >> 32);
    return fileTime;
}

int64_t FromCalendar(const CalendarTime& calendar) {
    SYSTEMTIME system = {};
    system.wYear = (WORD)calendar.year;
    system.wMonth = (WORD)calendar.month;
    system.wDay = (WORD)calendar.day;
    system.wHour = (WORD)calendar.hour;
    system.wMinute = (WORD)calendar.minute;
    system.wSecond = (WORD)calendar.second;
    FILETIME fileTime;
    if (!IsValidDate(calendar) || !SystemTimeToFileTime(&system, &fileTime)) {
        return INT64_MIN;
    }
    int64_t time = FromFileTime(fileTime);
    // A clamped value stays clamped; the last second of the range must not
    // wrap when its nanoseconds are added.
    if (time == INT64_MIN || time == INT64_MAX) return time;
    int64_t nanoseconds = calendar.nanoseconds;
    if (nanoseconds > 0 && time > INT64_MAX - nanoseconds) return INT64_MAX;
    if (nanoseconds < 0 && time < INT64_MIN - nanoseconds) return INT64_MIN;
    return time + nanoseconds;
}

void ToCalendar(CalendarTime* calendar, int64_t time) {
    int32_t nanoseconds = (int32_t)(time % 1000000000);
    if (nanoseconds < 0) nanoseconds += 1000000000;
    FILETIME fileTime = ToFileTime(time);
    SYSTEMTIME system;
    if (!FileTimeToSystemTime(&fileTime, &system)) system = SYSTEMTIME{};
    calendar->year = system.wYear;
    calendar->month = system.wMonth;
    calendar->day = system.wDay;
    calendar->hour = system.wHour;
    calendar->minute = system.wMinute;
    calendar->second = system.wSecond;
    calendar->nanoseconds = nanoseconds;
    calendar->dayOfWeek = system.wDayOfWeek;
    int32_t month = calendar->month >= 1 && calendar->month <= 12 ? calendar->month : 1;
    int32_t dayOfYear = kDaysBeforeMonth[month - 1] + calendar->day - 1;
    if (month > 2 && IsLeapYear(calendar->year)) ++dayOfYear;
    calendar->dayOfYear = dayOfYear < 0 ? 0 : dayOfYear;
}

uint64_t GetTickMilliseconds() {
    while (InterlockedIncrement(&g_tickLock) != 1) {
        InterlockedDecrement(&g_tickLock);
        ::Sleep(0);
    }
    uint32_t tick = g_tickSource();
    if (tick < g_lastTick) g_tickBase += 0x100000000ULL;
    g_lastTick = tick;
    uint64_t result = g_tickBase + tick;
    InterlockedDecrement(&g_tickLock);
    return result;
}

uint64_t GetTickSeconds() { return GetTickMilliseconds() / 1000; }

uint64_t GetTickMicroseconds() { return GetTickMilliseconds() * 1000; }

void SetTickSource(TickSource source) { g_tickSource = source != nullptr ? source : &SystemTick; }

void SetTickState(uint32_t lastTick, uint64_t base) {
    g_lastTick = lastTick;
    g_tickBase = base;
}

}  // namespace Time

// ---- The 64-bit tick count of the standard library's threads ------------------------
// winpthreads, under the standard library's threads, calls GetTickCount64
// for its timed waits; Windows XP lacks it, and imported it would keep the
// program from loading there. The import slot those objects go through is
// defined here, so the linker takes it for the system's: the system's call
// where there is one, else this library's count, carried past the 32-bit
// wrap.
namespace {
using TickCount64Call = ULONGLONG(WINAPI*)();
constinit std::atomic<TickCount64Call> g_systemTickCount64{nullptr};
constinit std::atomic<bool> g_tickCount64Looked{false};
constinit std::atomic<bool> g_tickCount64Forgone{false};

ULONGLONG WINAPI TickCount64() {
    // Looked up without a lock: a racing first caller finds the same call.
    if (!g_tickCount64Looked.load(std::memory_order_acquire)) {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        g_systemTickCount64.store(reinterpret_cast<TickCount64Call>(
            reinterpret_cast<void*>(kernel ? GetProcAddress(kernel, "GetTickCount64") : nullptr)));
        g_tickCount64Looked.store(true, std::memory_order_release);
    }
    TickCount64Call system = g_tickCount64Forgone.load() ? nullptr : g_systemTickCount64.load();
    return system ? system() : Time::GetTickMilliseconds();
}
}  // namespace

extern "C" {
extern ULONGLONG(WINAPI* const g_importedTickCount64)() __asm__("__imp__GetTickCount64@0");
ULONGLONG(WINAPI* const g_importedTickCount64)() = TickCount64;
}

namespace Time {
void ForgoSystemTickCount64(bool forgo) { g_tickCount64Forgone.store(forgo); }
}  // namespace Time

namespace Thread {
bool Sleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
    return true;
}
}  // namespace Thread

}  // namespace Vardmoor
