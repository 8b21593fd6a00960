/*
 * Checks the clock, calendar and tick routines, then the facts reported about the program and the
 * machine. The conversion tests run over tables that Load parses once from a data file, joined by
 * hand-worked cases at the ends of the 64-bit range. The tick tests replace the process-wide
 * source and state that GetTickMilliseconds reads, so each must put both back before it ends, or
 * later tests would count from fake values.
 */
#include "System/Time/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "System/Time/TimeLocal.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;

namespace {

FILETIME MakeFileTime(uint64_t value) {
    FILETIME fileTime;
    fileTime.dwLowDateTime = (DWORD)value;
    fileTime.dwHighDateTime = (DWORD)(value >> 32);
    return fileTime;
}

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t FileTimeValue(FILETIME fileTime) {
    return (uint64_t)fileTime.dwHighDateTime << 32 | fileTime.dwLowDateTime;
}

struct CalendarCase {
    int64_t time;
    CalendarTime calendar;
};
struct FileTimeCase {
    uint64_t fileTime;
    int64_t time;
};

// The cases TestData.sh worked out with python3's datetime.
struct Expected {
    std::vector<CalendarCase> calendars;
    std::vector<FileTimeCase> fileTimes;
};

// The static local is filled on the first call, so the file is read once and the tests share the
// result. Lines whose first word is neither "cal" nor "ft" are skipped.
const Expected& Load() {
    static Expected expected = [] {
        Expected e;
        std::istringstream file(TestSupport::ReadData("expected.txt"));
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string kind;
            fields >> kind;
            if (kind == "cal") {
                CalendarCase c;
                CalendarTime& k = c.calendar;
                // The order here is the file's column order: the time, then the nine calendar
                // fields as CalendarTime declares them.
                fields >> c.time >> k.year >> k.month >> k.day >> k.hour >> k.minute >> k.second >>
                    k.nanoseconds >> k.dayOfWeek >> k.dayOfYear;
                e.calendars.push_back(c);
            } else if (kind == "ft") {
                FileTimeCase c;
                fields >> c.fileTime >> c.time;
                e.fileTimes.push_back(c);
            }
        }
        return e;
    }();
    return expected;
}

// Comparing this text checks all nine fields at once and makes a mismatch readable.
std::string Show(const CalendarTime& k) {
    std::ostringstream text;
    text << k.year << "-" << k.month << "-" << k.day << " " << k.hour << ":" << k.minute << ":" << k.second << "."
         << k.nanoseconds << " dow " << k.dayOfWeek << " doy " << k.dayOfYear;
    return text.str();
}

}  // namespace

// The table tests are plain loops and would pass over empty tables, so missing data has to fail
// here.
TEST(Time, TablesArePresent) {
    ASSERT_TRUE(TestSupport::HaveTestData()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    EXPECT_GT(Load().calendars.size(), 20u);
    EXPECT_GT(Load().fileTimes.size(), 10u);
}

TEST(Time, FromFileTimeClampsBothEnds) {
    for (const FileTimeCase& c : Load().fileTimes) {
        EXPECT_EQ(Time::FromFileTime(MakeFileTime(c.fileTime)), c.time) << "FILETIME " << c.fileTime;
    }
}

TEST(Time, ToCalendarMatchesDatetime) {
    for (const CalendarCase& c : Load().calendars) {
        CalendarTime k;
        // Filled with a pattern so that a field ToCalendar left unwritten shows up as a mismatch.
        std::memset(&k, 0x55, sizeof k);
        Time::ToCalendar(&k, c.time);
        EXPECT_EQ(Show(k), Show(c.calendar)) << "time " << c.time;
    }
}

// FromCalendar converts the whole second first and adds the nanoseconds after. For
// -9223372036500000000 that second is -9223372037000000000, below INT64_MIN, so it is clamped and
// returned before the half second is added.
TEST(Time, FromCalendarReturnsTheTime) {
    for (const CalendarCase& c : Load().calendars) {
        CalendarTime k = c.calendar;
        k.dayOfWeek = k.dayOfYear = -7;  // not read
        // Below the first whole second of the range the conversion stays at
        // the smallest value.
        int64_t expected = c.time < -9223372036000000000LL ? INT64_MIN : c.time;
        EXPECT_EQ(Time::FromCalendar(k), expected) << Show(c.calendar);
    }
}

// The second 2292-04-10 23:47:16 starts at 9223372036000000000, so 854775807 nanoseconds land
// exactly on INT64_MAX and 999999999 would pass it. The 1700 case carries 5 nanoseconds to show
// that a value clamped at the low end is returned without them.
TEST(Time, FromCalendarOutsideTheRange) {
    const struct {
        CalendarTime calendar;
        int64_t time;
    } cases[] = {
        {{1601, 1, 1, 0, 0, 0, 0, 0, 0}, INT64_MIN},
        {{1700, 6, 1, 0, 0, 0, 5, 0, 0}, INT64_MIN},
        {{1500, 1, 1, 0, 0, 0, 0, 0, 0}, INT64_MIN},   // below what the system converts
        {{2000, 13, 1, 0, 0, 0, 0, 0, 0}, INT64_MIN},  // no such month
        {{2100, 2, 29, 0, 0, 0, 0, 0, 0}, INT64_MIN},  // 2100 is not a leap year
        // The last second of the range must not wrap with its nanoseconds.
        {{2292, 4, 10, 23, 47, 16, 999999999, 0, 0}, INT64_MAX},
        {{2292, 4, 10, 23, 47, 16, 854775807, 0, 0}, INT64_MAX},
        {{2292, 4, 10, 23, 47, 16, 854775806, 0, 0}, INT64_MAX - 1},
        {{2300, 1, 1, 0, 0, 0, 0, 0, 0}, INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(Time::FromCalendar(c.calendar), c.time) << Show(c.calendar);
}

// Division truncates toward zero, so negative remainders need one unit less: -101 gives -1
// remainder -1, hence -2, while -100 divides evenly and stays at -1.
TEST(Time, ToFileTimeRoundsDown) {
    const struct {
        int64_t time;
        uint64_t fileTime;
    } cases[] = {
        {0, 125911584000000000ULL},     {99, 125911584000000000ULL},   {100, 125911584000000001ULL},
        {-1, 125911583999999999ULL},    {-100, 125911583999999999ULL}, {-101, 125911583999999998ULL},
        {INT64_MIN, 33677863631452241ULL}, {INT64_MAX, 218145304368547758ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(FileTimeValue(Time::ToFileTime(c.time)), c.fileTime) << c.time;
}

// Two direct readings bracket Now, and all three go through the same conversion, so rounding
// cannot upset the order.
TEST(Time, NowIsTheSystemClock) {
    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    int64_t now = Time::Now();
    FILETIME after;
    GetSystemTimeAsFileTime(&after);
    EXPECT_GE(now, Time::FromFileTime(before));
    EXPECT_LE(now, Time::FromFileTime(after));
    CalendarTime k;
    Time::ToCalendar(&k, now);
    EXPECT_GE(k.year, 2024);
}

namespace {
// Each tick reading consumes one entry and the index is not checked, so a test must not read more
// often than there are entries.
uint32_t g_fakeTicks[4];
int g_fakeIndex = 0;
uint32_t FakeTick() { return g_fakeTicks[g_fakeIndex++]; }
}  // namespace

TEST(Time, TickCounterSurvivesTheWrap) {
    const uint32_t ticks[] = {0xFFFFFFF0u, 0x10u, 0x20u, 0x05u};
    std::memcpy(g_fakeTicks, ticks, sizeof ticks);
    g_fakeIndex = 0;
    Time::SetTickSource(&FakeTick);
    // The last tick is seeded just below the first fake one, so the first reading counts no wrap.
    // The next, 0x10, is lower than 0xFFFFFFF0 and adds 2^32, which makes the step 0x20, or 32.
    Time::SetTickState(0xFFFFFF00u, 0);
    uint64_t first = Time::GetTickMilliseconds();
    EXPECT_EQ(first, 0xFFFFFFF0ull);
    EXPECT_EQ(Time::GetTickMilliseconds(), first + 32);  // rises across the wrap
    EXPECT_EQ(Time::GetTickMicroseconds(), (0x100000000ull + 0x20) * 1000);
    EXPECT_EQ(Time::GetTickSeconds(), (0x200000000ull + 5) / 1000);  // a second wrap
    Time::SetTickSource(nullptr);
    // Clears the two wraps counted above, which would otherwise stay in the base.
    Time::SetTickState(0, 0);

    uint64_t a = Time::GetTickMilliseconds();
    EXPECT_TRUE(Thread::Sleep(2));
    // The system tick usually advances in steps longer than 2 ms, so the count may not have moved
    // yet; only a fall is an error.
    EXPECT_GE(Time::GetTickMilliseconds(), a);
}

// The program's GetTickCount64 is this library's, as Windows XP has none:
// the system's count where there is one, else the library's own.
TEST(Time, GetTickCount64IsTheLibrarysOwn) {
    using Call = ULONGLONG(WINAPI*)();
    // Fetched from kernel32 by name, which bypasses the import slot that the plain GetTickCount64
    // call below goes through.
    auto system = reinterpret_cast<Call>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64")));
    ASSERT_NE(system, nullptr);
    ULONGLONG before = system();
    ULONGLONG ours = GetTickCount64();
    EXPECT_LE(before, ours);
    EXPECT_LE(ours, system());
    Time::ForgoSystemTickCount64(true);
    Time::SetTickSource([] { return 5u; });
    // Tick 5 is not below the last tick 0, so no wrap is added and the result is the base plus 5.
    Time::SetTickState(0, 7ull << 32);
    EXPECT_EQ(GetTickCount64(), (7ull << 32) + 5);
    Time::SetTickSource(nullptr);
    Time::SetTickState(0, 0);
    Time::ForgoSystemTickCount64(false);
}

TEST(System, ProgramPathAndFolder) {
    char path[260], folder[260];
    ASSERT_TRUE(System::GetProgramPath(path, sizeof path));
    std::string text = path;
    ASSERT_GT(text.size(), 13u);
    // 13 is the length of "test_Time.exe". Cutting it off leaves the folder with its trailing
    // separator, as GetProgramDirectory returns it.
    EXPECT_EQ(_stricmp(text.substr(text.size() - 13).c_str(), "test_Time.exe"), 0) << text;
    ASSERT_TRUE(System::GetProgramDirectory(folder, sizeof folder));
    EXPECT_EQ(text.substr(0, text.size() - 13), folder);

    // A work buffer above 1024 bytes comes from the heap.
    std::vector<char> large(5000, 'x');
    ASSERT_TRUE(System::GetProgramDirectory(large.data(), (uint32_t)large.size()));
    EXPECT_STREQ(large.data(), folder);

    EXPECT_FALSE(System::GetProgramPath(nullptr, 260));
    EXPECT_FALSE(System::GetProgramPath(path, 0));
    // Too small a buffer fails instead of naming a shorter path.
    char small[8] = "x";
    EXPECT_FALSE(System::GetProgramPath(small, sizeof small));
    // The failed call must also replace the earlier "x" with an empty string.
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(System::GetProgramDirectory(small, sizeof small));

    ProgramFolderRecord record;
    std::memset(&record, 0x77, sizeof record);
    System::GetProgramFolderRecord(&record);
    EXPECT_STREQ(record.folder, folder);
    // The OR is zero only if all three words were cleared from the 0x77 fill.
    EXPECT_EQ(record.reserved[0] | record.reserved[1] | record.reserved[2], 0u);
}

TEST(System, FoldersAndNames) {
    char buffer[600];
    // Refused for exceeding the limit of 522, although the buffer really is that large; 522 itself
    // is accepted below.
    EXPECT_FALSE(System::GetCommonAppDataPath(buffer, 600));
    EXPECT_FALSE(System::GetCommonAppDataPath(nullptr, 260));
    ASSERT_TRUE(System::GetCommonAppDataPath(buffer, 260));
    EXPECT_GT(std::strlen(buffer), 3u);
    EXPECT_TRUE(System::GetCommonAppDataPath(buffer, 522));

    char temp[260];
    ASSERT_TRUE(System::GetTempPath(temp));
    size_t length = std::strlen(temp);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(temp[length - 1], '\\');

    char name[256];
    EXPECT_EQ(System::GetComputerName(name), name);
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_EQ(System::GetComputerName(nullptr), nullptr);
}

TEST(System, MachineFacts) {
    EXPECT_GT(System::GetPhysicalMemory(), 0u);
    EXPECT_GE(System::GetProcessorCount(), 1u);
    uint32_t features = System::GetCPUFeatures();
    // 0x5F is the union of the CPUFeature constants; 0x20 has none and must stay clear.
    EXPECT_EQ(features & ~0x5Fu, 0u);
    // Every x86 processor Wine runs on has these.
    EXPECT_TRUE(features & CPUFeature::TimeStampCounter);
    EXPECT_TRUE(features & CPUFeature::MMX);
    uint32_t cores = System::GetCoreCount();
    EXPECT_GE(cores, 1u);
    EXPECT_EQ((features & CPUFeature::MultiCore) != 0, cores > 1);
    EXPECT_EQ(System::GetCPUFeatures(), features);
    uint64_t hz = System::GetCPUFrequency();
    EXPECT_GT(hz, 0u);
    EXPECT_EQ(System::GetCPUFrequency(), hz);  // cached
    System::HasPowerInformationFrequency();
}
