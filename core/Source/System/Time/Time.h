// The library's clock, a monotonic tick counter that survives the 32-bit
// wrap of the system tick, and facts about the machine and the running
// program. Text results are UTF-8.
#pragma once
#include <windows.h>
#include <cstdint>

// windows.h maps these names to its A/W variants; here they name the
// library's own routines, and the W calls are always spelled out.
#undef GetTempPath
#undef GetComputerName

namespace Vardmoor {

// Library time: signed nanoseconds since 2000-01-01 00:00:00 UTC, covering
// about 1708 to 2292. Values outside are clamped to INT64_MIN / INT64_MAX.
constexpr int64_t LibraryTimeMin = INT64_MIN;
constexpr int64_t LibraryTimeMax = INT64_MAX;

struct CalendarTime {
    int32_t year;
    int32_t month;        // 1 to 12
    int32_t day;          // 1 to 31
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t nanoseconds;  // 0 to 999999999
    int32_t dayOfWeek;    // 0 Sunday; filled by ToCalendar only
    int32_t dayOfYear;    // 0 for January 1; filled by ToCalendar only
};

namespace Time {
// The FILETIME of 2000-01-01.
constexpr int64_t FileTimeOfEpoch = 125911584000000000LL;

// Current UTC time.
int64_t Now();
// Clamped: 33677863631452241 or less gives INT64_MIN, above
// 218145304368547758 INT64_MAX.
int64_t FromFileTime(FILETIME fileTime);
// floor(time / 100) + FileTimeOfEpoch.
FILETIME ToFileTime(int64_t time);
// Year to nanoseconds are read (day of week and of year ignored). A date the
// system cannot convert gives INT64_MIN.
int64_t FromCalendar(const CalendarTime& calendar);
// Fills all nine fields.
void ToCalendar(CalendarTime* calendar, int64_t time);

// Milliseconds since system start, continuous across the 49.7-day wrap.
// Safe from any thread.
uint64_t GetTickMilliseconds();
uint64_t GetTickSeconds();
// Millisecond resolution.
uint64_t GetTickMicroseconds();
}  // namespace Time

namespace Thread {
// Always true.
bool Sleep(uint32_t milliseconds);
}  // namespace Thread

// Processor feature bits of System::GetCPUFeatures.
namespace CPUFeature {
constexpr uint32_t TimeStampCounter = 0x01;
constexpr uint32_t MMX = 0x02;
constexpr uint32_t SSE = 0x04;
constexpr uint32_t Now3D = 0x08;  // 3DNow!
constexpr uint32_t SSE2 = 0x10;   // Intel and AMD only
constexpr uint32_t MultiCore = 0x40;
}  // namespace CPUFeature

// The program folder followed by three zeroed words.
struct ProgramFolderRecord {
    char folder[260];  // empty on failure
    uint32_t reserved[3];
};

namespace System {
// False for a null buffer or a size below 1, or when the path cannot be read
// or does not fit.
bool GetProgramPath(char* buffer, uint32_t size);
// The program path up to and including its last separator; false when the
// path cannot be read.
bool GetProgramDirectory(char* buffer, uint32_t size);
// The all-users application-data folder; false for a null buffer, a size
// above 522, or a shell failure. Callers pass 260.
bool GetCommonAppDataPath(char* buffer, uint32_t size);
// Buffer of 260 bytes; false when the folder is longer than 261 wide
// characters or does not fit.
bool GetTempPath(char* buffer);
// Buffer of 256 bytes; "<unknown>" when the system call fails. Returns the
// buffer (null for a null buffer).
char* GetComputerName(char* buffer);
void GetProgramFolderRecord(ProgramFolderRecord* record);

uint64_t GetPhysicalMemory();
// At least 1.
uint32_t GetProcessorCount();
uint32_t GetCPUFeatures();
// Cores per package, 1 when the processor does not say.
uint32_t GetCoreCount();
// Hz; the first call decides (power information, else a 100 ms measurement).
uint64_t GetCPUFrequency();
// Whether GetCPUFrequency's answer came from the power information.
bool HasPowerInformationFrequency();
}  // namespace System

}  // namespace Vardmoor
