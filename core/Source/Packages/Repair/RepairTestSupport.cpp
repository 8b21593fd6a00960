/*
 * Moves the whole test run into a private copy of the program before main starts, then gives the
 * tests servers, caches, log readers and archives to work with. UseServer and ScratchCache change
 * process-wide settings that take effect for archives opened afterwards, so a test calls them
 * before TestArchive::Open. LogMark and AccessMark work as before and after pairs: the object is
 * constructed first, the repair runs, and its query methods then return what was logged in
 * between. TestArchive keeps a pristine and a damaged image side by side, and only the damaged one
 * is written to disk and opened.
 */
#include "Packages/Repair/RepairTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Packages/Repair/Repair.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Log/Log.h"
#include "System/Time/Time.h"

namespace Vardmoor {
namespace RepairTest {

using namespace TestSupport;

namespace {

std::string g_server;

std::string RepairLogPath()
{
    char folder[260];
    if (!System::GetProgramDirectory(folder, sizeof folder))
        return "";
    // The separator is not added here, so the directory has to end in a backslash already.
    return std::string(folder) + "Logs\\Repair.log";
}

std::string ReadRepairLog()
{
    // Idle log files are closed under the log's lock before the read. If the lock is refused, the
    // file is read as it stands.
    if (Log::Lock(0)) {
        Log::CloseIdleFiles(true);
        Log::Unlock();
    }
    return ReadBytes(RepairLogPath());
}

// "hh:mm:ss.ffff " in front of every line; the header block has none.
std::string WithoutTimes(const std::string& text)
{
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The time takes 14 characters, so "12:34:56.7890 Repair Start" becomes "Repair Start".
        // The size test comes first because it keeps the index 13 in range for short lines.
        if (line.size() > 14 && line[2] == ':' && line[5] == ':' && line[8] == '.' && line[13] == ' ')
            line = line.substr(14);
        out += line + "\n";
    }
    return out;
}

// Tells the repair peer (and lighttpd with it) that the tests are done.
class RepairEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        DropProxyVariables();
        Repair::SetDownloadTimeout(1000);
    }
    void TearDown() override
    {
        // Setting the variable leaves the peers running for a further test run. Without test data
        // there is no peer to tell.
        if (HaveTestData() && !std::getenv("VARDMOOR_NET_KEEP_PEERS"))
            LoopbackGet(PeerPort("repairpeer"), "/quit");
    }
};

// Googletest takes ownership of the environment object and deletes it, so nothing here does.
const testing::Environment* const environment = testing::AddGlobalTestEnvironment(new RepairEnvironment);

// The repair log and the process's cache lie beside the program, where the
// other test programs of the build write their repair logs too: the tests
// run in a copy of this program in a scratch folder of its own, which hands
// back its exit code. The copy, and the children it starts, know themselves
// by the variable.
constexpr const wchar_t* CopyVariable = L"VARDMOOR_REPAIR_COPY";

// The global below is constructed before main. In the first process the constructor does not
// return: it exits with the copy's code, or with 1 if the copy could not be made or started, so no
// test runs there.
struct RunFromCopy {
    RunFromCopy()
    {
        wchar_t set[4];
        // Whatever non-empty value the variable has counts, even one too long for the buffer,
        // because the call then returns the size it needs.
        if (GetEnvironmentVariableW(CopyVariable, set, 4))
            return;
        std::string folder = ScratchRoot() + "program\\";
        MakeFolders(folder);
        std::string program = ProgramPath();
        // "C:\build\tests.exe" gives "tests.exe". With no backslash, npos + 1 wraps to 0 and the
        // whole name is kept.
        std::string copy = folder + program.substr(program.rfind('\\') + 1);
        if (!CopyFileW(Wide(program).c_str(), Wide(copy).c_str(), FALSE)) {
            std::fprintf(stderr, "cannot copy %s to %s\n", program.c_str(), copy.c_str());
            std::exit(1);
        }
        // The arguments after the program's own name, as they were given.
        const wchar_t* line = GetCommandLineW();
        // Spaces inside quotes belong to the program's name. For "C:\My Tests\t.exe" --x in quotes
        // as typed, the scan stops at the space before --x, and that space then separates the new
        // name from the arguments.
        bool quoted = false;
        while (*line && (quoted || (*line != L' ' && *line != L'\t'))) {
            if (*line == L'"')
                quoted = !quoted;
            ++line;
        }
        std::wstring commandLine = L"\"" + Wide(copy) + L"\"" + line;
        // This has to precede CreateProcessW, as the child receives a copy of this environment.
        // Without it the copy would start another copy of itself, and so on.
        SetEnvironmentVariableW(CopyVariable, L"1");
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        // CreateProcessW may write to the command line, hence the writable string. Inheritable
        // handles, such as redirected output, are passed on.
        if (!CreateProcessW(Wide(copy).c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                            &process)) {
            std::fprintf(stderr, "cannot run %s\n", copy.c_str());
            std::exit(1);
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        // Stays 1, a failure, if the exit code cannot be fetched.
        DWORD code = 1;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        std::exit(int(code));
    }
} g_runFromCopy;

}  // namespace

std::string LighttpdServer() { return "127.0.0.1:" + std::to_string(PeerPort("lighttpd")); }

std::string PeerServer(const char* mode, const std::string& hex)
{
    return "127.0.0.1:" + std::to_string(PeerPort("repairpeer")) + "/" + mode + "/" + hex;
}

void UseServer(const std::string& name)
{
    // Archives keep the pointer: the old text stays alive in a leaked copy.
    g_server = name;
    Repair::SetServerName((new std::string(name))->c_str());
}

void StopRepair() { Repair::SetServerName(nullptr); }

std::string HexMD5(const Bytes& bytes)
{
    MD5Digest digest;
    MD5::Hash(bytes.data(), uint32_t(bytes.size()), digest.bytes);
    char hex[33];
    Repair::LowerHex(digest, hex);
    return hex;
}

// The digest and the index bucket are computed here with the program's own hash functions and
// handed to the script. Failures are recorded as test expectations, and the digits are returned in
// either case.
std::string ServeFile(const Bytes& plain, uint32_t blockSize, int64_t forgeAt)
{
    std::string hex = HexMD5(plain);
    std::string file = TempPath() + UniqueName("repair_plain") + ".bin";
    EXPECT_TRUE(WriteBytes(file, plain));
    uint32_t bucket = HashFileName(HashPurpose::HomeSlot, hex.c_str()) % Repair::IndexBuckets;
    // Offset 0 is a valid byte to forge, so only negative values leave the option out.
    std::string forge = forgeAt >= 0 ? " --forge " + std::to_string(forgeAt) : "";
    std::string printed = RunLinux("python3 " + Quoted(DataPath("RepairTree.py")) + " " + Quoted(DataPath("www")) +
                                   " " + std::to_string(blockSize) + forge + " " + Quoted(file) + " " +
                                   std::to_string(bucket));
    DeleteFileW(Wide(file).c_str());
    // The output has to begin with the digest of the plain bytes, also when a byte is forged.
    EXPECT_EQ(printed.substr(0, 32), hex) << printed;
    return hex;
}

ScratchCache::ScratchCache(const char* name) : folder_(name), cache_(new RepairCache(folder_.Path().c_str()))
{
    Repair::SetCacheForNewStates(cache_);
}

ScratchCache::~ScratchCache()
{
    // New states must stop receiving the pointer before the cache behind it is deleted.
    Repair::SetCacheForNewStates(nullptr);
    delete cache_;
}

void ScratchCache::NextRun()
{
    // The old cache is gone before the new one opens the same folder, so the two do not overlap. A
    // reference obtained from Cache() earlier is dead after this.
    delete cache_;
    cache_ = new RepairCache(folder_.Path().c_str());
    Repair::SetCacheForNewStates(cache_);
}

// The mark is the log's size in bytes. With a mark at 200 and a log of 260 bytes, Since returns
// the last 60; a log that has not grown gives an empty string.
LogMark::LogMark() : size_(ReadRepairLog().size()) {}

std::string LogMark::Since() const
{
    std::string text = ReadRepairLog();
    return WithoutTimes(text.size() > size_ ? text.substr(size_) : "");
}

std::vector<std::string> LogMark::Lines() const
{
    // Without the header blocks a log file starts with.
    std::istringstream in(Since());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

// The whole line has to match, including the leading spaces of indented lines. Like Count, it
// reads the log afresh on each call.
bool LogMark::Has(const std::string& line) const
{
    for (const std::string& l : Lines())
        if (l == line)
            return true;
    return false;
}

size_t LogMark::Count(const std::string& prefix) const
{
    size_t n = 0;
    for (const std::string& l : Lines())
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

namespace {

// The reply is ignored, since the request matters only for the line it leaves in the access log.
std::string AskForMarker()
{
    std::string marker = "/marker-" + UniqueName("m");
    LoopbackGet(PeerPort("lighttpd"), marker);
    return marker;
}

}  // namespace

// Every request before the start marker was answered, so logged, before it.
AccessMark::AccessMark() : start_(AskForMarker()) {}

std::vector<std::string> AccessMark::Since() const
{
    // lighttpd writes its access log when it likes (every few seconds): once
    // the end marker's line is in, every earlier line is too.
    std::string end = AskForMarker();
    std::string text;
    // The space after the marker keeps it from matching a longer marker that begins alike. If the
    // wait runs out, the test is marked failed and the text read last is used.
    EXPECT_TRUE(WaitUntil([&] {
        text = ReadData("access.log");
        return text.find(end + " ") != std::string::npos;
    }));
    // The text is cut in the middle of the start marker's line, and the filter below drops that
    // remainder along with other marker requests.
    size_t from = text.find(start_ + " ");
    EXPECT_NE(from, std::string::npos);
    std::istringstream in(from == std::string::npos ? "" : text.substr(from));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find("/marker-") == std::string::npos)
            lines.push_back(line);
    return lines;
}

TestArchive::TestArchive(const char* name, std::vector<ZvkTest::Entry> list, bool md5)
    : folder(name), entries(std::move(list))
{
    ZvkTest::Options options;
    options.md5 = md5;
    // The layout's positions are indexed like the entries, because BuildArchive stores the
    // caller's entries first and in order.
    good = ZvkTest::BuildArchive(entries, options, &layout);
    bytes = good;
}

// Closing happens before the members are destroyed, so the archive is shut while its scratch
// folder still exists.
TestArchive::~TestArchive() { Close(); }

uint32_t TestArchive::SectorOffset(size_t entry, uint32_t i) const
{
    // Reads the pristine image, so the answer stays right after SetSectorOffset has changed the
    // damaged one.
    return Zorvak::ReadLE32(good.data() + layout.dataPosition[entry] + 4 * i);
}

void TestArchive::DamageSector(size_t entry, uint32_t i)
{
    uint32_t from = SectorOffset(entry, i);
    uint32_t to = SectorOffset(entry, i + 1);
    // A sector stored from 20 to 50 is hit at byte 35. The last sector works too, as the table
    // holds its end as a further offset.
    DamageStored(entry, (from + to) / 2);
}

// The XOR is sure to change the byte, and a second call at the same offset restores it. An open
// archive's file is unaffected until Open writes the image again.
void TestArchive::DamageStored(size_t entry, uint32_t offset) { bytes[layout.dataPosition[entry] + offset] ^= 0x5A; }

void TestArchive::SetSectorOffset(size_t entry, uint32_t i, uint32_t value)
{
    Zorvak::WriteLE32(bytes.data() + layout.dataPosition[entry] + 4 * i, value);
}

bool TestArchive::Open()
{
    Close();
    if (!WriteBytes(Path(), bytes))
        return false;
    return TFileOpenArchive(Path().c_str(), 1000, 0, &handle);
}

void TestArchive::Close()
{
    if (handle)
        TFileCloseArchive(handle);
    // Makes a repeated Close, or the destructor after one, do nothing.
    handle = nullptr;
}

ArchiveRepairState* TestArchive::State() const
{
    return handle ? static_cast<ArchiveRepairState*>(handle->repairState) : nullptr;
}

bool TestArchive::Read(size_t entry, Bytes* out) const
{
    return ZvkTest::ReadWhole(handle, entries[entry].name.c_str(), out);
}

Bytes Text(uint32_t length, uint32_t seed)
{
    static const char* const words[] = {"ember", "hold", "patch", "sector", "repair", "the", "of", "and", "data", "\n"};
    // The seed's digits come first, so texts long enough to hold them and the space differ from
    // seed to seed.
    std::string text = std::to_string(seed) + " ";
    uint32_t state = seed * 2654435761u + 1;
    while (text.size() < length)
        text += std::string(words[XorShift(&state) % 10]) + " ";
    return Bytes(text.begin(), text.begin() + length);
}

Bytes Random(uint32_t length, uint32_t seed)
{
    Bytes bytes(length);
    uint32_t state = seed * 2246822519u + 7;
    for (uint8_t& b : bytes)
        b = uint8_t(XorShift(&state) >> 7);
    return bytes;
}

uint32_t FreshSeed()
{
    // Set once, on the first call, from the tick count and process id so that runs start apart.
    // Later calls step by 7919: a start of 100 gives 8019, then 15938.
    static uint32_t next = GetTickCount() ^ (GetCurrentProcessId() << 16);
    return next += 7919;
}

}  // namespace RepairTest
}  // namespace Vardmoor
