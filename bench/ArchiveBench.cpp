// archive-bench: the in-process half of bench/archive.sh, linked with the
// archive library. Never run by CI.
//   archive-bench lookups <archive> <count>   count lookups (half of them absent names), ns each,
//                                             beside a std::unordered_map of the same names
//   archive-bench small <archive>             open, read whole and close every file, us each
//   archive-bench table <out> full|sparse <n> an archive of n plain files of a locale nobody
//                                             asks for: in a table of n + 1 slots (full), or of
//                                             four times as many
//   archive-bench read <folder>               open, size, read and close every file below the folder,
//                                             us each: the floor of packing them under Wine
//   archive-bench readat <file>               what a positional read of 600 bytes costs
//   archive-bench handoff                     what handing an empty job to 1 and to 7 pool workers costs
//   archive-bench same <list>                 whether entries hold what files do: each line of the list is
//                                             archive|entry|file; names each entry that differs or is missing
//   archive-bench nothing                     returns at once (the cost of a start)
// Each prints one line of figures and the process's peak working set.
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/TFile.h"
#include "System/Thread/Thread.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

using namespace Vardmoor;

namespace {

double Seconds()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return double(now.QuadPart) / double(frequency.QuadPart);
}

unsigned long PeakKiB()
{
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    return (unsigned long)(memory.PeakWorkingSetSize / 1024);
}

std::vector<std::string> Arguments()
{
    Utf8CommandLine line;
    return std::vector<std::string>(line.Arguments(), line.Arguments() + line.Count());
}

std::vector<std::string> Names(ArchiveHandle archive)
{
    std::vector<std::string> names;
    Zorvak::Enumerator* enumerator = nullptr;
    if (!TFileOpenArchiveEnumerator(archive, "", TFileEnumerateFlags::Recursive | TFileEnumerateFlags::Files,
                                    &enumerator))
        return names;
    char name[1024];
    while (TFileArchiveEnumeratorNext(enumerator, name, sizeof name) == TFileEnumerateResult::File)
        names.push_back(name);
    TFileCloseArchiveEnumerator(enumerator);
    return names;
}

ArchiveHandle Open(const std::string& path)
{
    ArchiveHandle archive = nullptr;
    if (!TFileOpenArchive(path.c_str(), 1000, 0, &archive))
        std::fprintf(stderr, "archive-bench: cannot open %s\n", path.c_str());
    return archive;
}

int Lookups(const std::string& path, uint32_t count)
{
    ArchiveHandle archive = Open(path);
    if (!archive)
        return 1;
    std::vector<std::string> present = Names(archive);
    if (present.empty())
        return 1;
    // Every second name is one the archive does not hold.
    std::vector<std::string> asked;
    asked.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string& name = present[(i / 2 * 7919) % present.size()];
        asked.push_back(i % 2 ? name + "~absent" : name);
    }
    uint32_t found = 0;
    double start = Seconds();
    for (const std::string& name : asked)
        found += TFileLocateFile(archive, name.c_str(), 0, nullptr) == TFileLocateResult::ArchiveFile;
    double archiveSeconds = Seconds() - start;

    std::unordered_map<std::string, uint32_t> map;
    for (uint32_t i = 0; i < present.size(); ++i)
        map.emplace(present[i], i);
    uint32_t mapFound = 0;
    start = Seconds();
    for (const std::string& name : asked)
        mapFound += map.find(name) != map.end();
    double mapSeconds = Seconds() - start;
    TFileCloseArchive(archive);
    if (found != mapFound || found != count / 2) {
        std::fprintf(stderr, "archive-bench: %u found, the map found %u\n", found, mapFound);
        return 1;
    }
    std::printf("lookups %u names %zu archive %.1f ns map %.1f ns ratio %.2f peak %lu KiB\n", count, present.size(),
                archiveSeconds * 1e9 / count, mapSeconds * 1e9 / count, archiveSeconds / mapSeconds, PeakKiB());
    return 0;
}

// What one system call costs: a positional 600-byte read as the file stack
// does it (an OVERLAPPED offset), beside a seek and a read.
int ReadAt(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    const int count = 100000;
    std::vector<uint8_t> buffer(600);
    uint64_t span = uint64_t(size.QuadPart) > 600 ? uint64_t(size.QuadPart) - 600 : 1;
    double start = Seconds();
    for (int i = 0; i < count; ++i) {
        uint64_t at = (uint64_t(i) * 40961) % span;
        OVERLAPPED position = {};
        position.Offset = DWORD(at);
        position.OffsetHigh = DWORD(at >> 32);
        DWORD got = 0;
        ReadFile(file, buffer.data(), 600, &got, &position);
    }
    double positional = Seconds() - start;
    start = Seconds();
    for (int i = 0; i < count; ++i) {
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG((uint64_t(i) * 40961) % span);
        SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
        DWORD got = 0;
        ReadFile(file, buffer.data(), 600, &got, nullptr);
    }
    double seeking = Seconds() - start;
    CloseHandle(file);
    std::printf("readat positional %.1f us, seek and read %.1f us\n", positional * 1e6 / count, seeking * 1e6 / count);
    return 0;
}

// What handing work to the pool costs: the sector units split a request of
// 8 sectors or more over up to 7 parked workers; each hand-off is an event
// set and waited for on each side.
int Handoff()
{
    ThreadPool::Pool* pool = IOUnit::GetWorkerPool();
    const int rounds = 2000;
    std::printf("handoff");
    for (int n : {1, 7}) {
        ThreadPool::Worker* workers[7];
        double start = Seconds();
        for (int r = 0; r < rounds; ++r) {
            ThreadPool::Acquire(pool, n, workers);
            for (int i = 0; i < n; ++i)
                ThreadPool::Post(workers[i], nullptr, [](void*) {});
            for (int i = 0; i < n; ++i)
                ThreadPool::WaitDone(workers[i]);
            ThreadPool::Return(pool, n, workers);
        }
        std::printf(" %d worker(s) %.1f us", n, (Seconds() - start) * 1e6 / rounds);
    }
    std::printf("\n");
    return 0;
}

int Small(const std::string& path)
{
    ArchiveHandle archive = Open(path);
    if (!archive)
        return 1;
    std::vector<std::string> names = Names(archive);
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t bytes = 0;
    uint32_t failed = 0;
    double start = Seconds();
    for (const std::string& name : names) {
        IOUnit* file = nullptr;
        uint64_t size = 0;
        if (!TFileOpenFileEx(archive, name.c_str(), 0, &file) || !file->GetSize(&size) || size > buffer.size()
            || !TFileReadFile(file, buffer.data(), uint32_t(size)))
            ++failed;
        bytes += size;
        TFileCloseFile(file);
    }
    double seconds = Seconds() - start;
    TFileCloseArchive(archive);
    std::printf("small %zu files %llu bytes %.1f us each failed %u peak %lu KiB\n", names.size(),
                (unsigned long long)bytes, seconds * 1e6 / double(names.size()), failed, PeakKiB());
    return failed ? 1 : 0;
}

// The floor of packing many files under Wine: what any packer must do for
// each file below the folder, in the order zvk packs them (a folder's files,
// then its sub-folders): open it, learn its size, read it, close it; plain
// Win32 calls, no archive.
int Read(const std::string& folder)
{
    std::vector<std::wstring> folders{std::wstring(WideString(folder.c_str()).Get())};
    std::vector<uint8_t> buffer;
    uint64_t files = 0, bytes = 0, failed = 0;
    double start = Seconds();
    for (size_t f = 0; f < folders.size(); ++f) {
        std::vector<std::wstring> inner;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((folders[f] + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return 1;
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring path = folders[f] + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                inner.push_back(path);
                continue;
            }
            HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            DWORD high = 0, low = file == INVALID_HANDLE_VALUE ? 0 : GetFileSize(file, &high);
            DWORD got = 0;
            buffer.resize(std::max<size_t>(buffer.size(), low));
            if (file == INVALID_HANDLE_VALUE || high || !ReadFile(file, buffer.data(), low, &got, nullptr) || got != low)
                ++failed;
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
            ++files;
            bytes += got;
        } while (FindNextFileW(search, &found));
        FindClose(search);
        // Depth first, as zvk walks: the sub-folders come next, in order.
        folders.insert(folders.begin() + long(f) + 1, inner.begin(), inner.end());
    }
    double seconds = Seconds() - start;
    std::printf("read %llu files %llu bytes %.1f us each failed %llu peak %lu KiB\n", (unsigned long long)files,
                (unsigned long long)bytes, seconds * 1e6 / double(files ? files : 1), (unsigned long long)failed,
                PeakKiB());
    return failed ? 1 : 0;
}

// An archive of plain files made here: the library writes only the current
// locale, and grows a table before it is full.
int Table(const std::string& path, bool full, uint32_t count)
{
    using namespace Zorvak;
    std::vector<std::string> names;
    std::string list;
    for (uint32_t i = 0; i < count; ++i) {
        names.push_back("Data\\File" + std::to_string(i) + ".txt");
        list += names.back() + "\r\n";
    }
    names.push_back(NameListName);
    uint32_t hashCount = 1;
    while (hashCount < (full ? count + 1 : (count + 1) * 4))
        hashCount *= 2;
    std::vector<uint8_t> bytes(HeaderReadSize);
    std::vector<BlockEntry> blocks;
    for (uint32_t i = 0; i <= count; ++i) {
        std::string data = i < count ? "contents of " + names[i] + "\n" : list;
        blocks.push_back(BlockEntry{uint32_t(bytes.size()), uint32_t(data.size()), uint32_t(data.size()),
                                    BlockFlags::Exists});
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    std::vector<HashEntry> hashes(hashCount);
    for (HashEntry& entry : hashes)
        entry = HashEntry{FreeSlot, FreeSlot, 0xFFFF, 0xFF, 0xFF, FreeSlot};
    for (uint32_t i = 0; i <= count; ++i) {
        uint32_t slot = HomeSlot(names[i].c_str(), hashCount);
        while (hashes[slot].blockIndex != FreeSlot)
            slot = (slot + 1) % hashCount;
        // The name list is neutral; the files are of a locale nobody asks for.
        hashes[slot] = HashEntry{HashFileName(HashPurpose::CheckA, names[i].c_str()),
                                 HashFileName(HashPurpose::CheckB, names[i].c_str()), uint16_t(i < count ? 0x409 : 0),
                                 0, 0, i};
    }
    uint32_t hashAt = uint32_t(bytes.size());
    bytes.resize(bytes.size() + size_t(hashCount) * HashEntrySize);
    for (uint32_t i = 0; i < hashCount; ++i)
        WriteHashEntry(hashes[i], &bytes[hashAt + size_t(i) * HashEntrySize]);
    EncipherBlock(&bytes[hashAt], hashCount * HashEntrySize, HashTableKey);
    uint32_t blockAt = uint32_t(bytes.size());
    bytes.resize(bytes.size() + blocks.size() * BlockEntrySize);
    for (size_t i = 0; i < blocks.size(); ++i)
        WriteBlockEntry(blocks[i], &bytes[blockAt + i * BlockEntrySize]);
    EncipherBlock(&bytes[blockAt], uint32_t(blocks.size()) * BlockEntrySize, BlockTableKey);
    ArchiveHeader header{};
    header.magic = ArchiveMagic;
    header.headerSize = HeaderSizeFormat1;
    header.archiveSize = uint32_t(bytes.size());
    header.format = 1;
    header.sectorShift = 3;
    header.hashTableOffsetLow = hashAt;
    header.blockTableOffsetLow = blockAt;
    header.hashCount = hashCount;
    header.blockCount = uint32_t(blocks.size());
    WriteArchiveHeader(header, bytes.data());
    FILE* out = std::fopen(path.c_str(), "wb");
    bool ok = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = out && std::fclose(out) == 0 && ok;
    std::printf("table %s: %u files, %u slots, %zu bytes\n", path.c_str(), count, hashCount, bytes.size());
    return ok ? 0 : 1;
}

// Whether each entry holds the bytes of its file: a bench's check of what a
// run wrote into archives, without a process start for every entry.
int Same(const std::string& listPath)
{
    FILE* list = std::fopen(listPath.c_str(), "rb");
    if (!list)
        return std::fprintf(stderr, "archive-bench: cannot read %s\n", listPath.c_str()), 1;
    std::unordered_map<std::string, ArchiveHandle> archives;
    std::vector<uint8_t> entry, file;
    uint32_t count = 0, differ = 0;
    char line[2048];
    while (std::fgets(line, sizeof line, list)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        size_t first = text.find('|'), second = text.find('|', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        std::string archivePath = text.substr(0, first), name = text.substr(first + 1, second - first - 1);
        std::string filePath = text.substr(second + 1);
        ++count;
        auto found = archives.find(archivePath);
        if (found == archives.end())
            found = archives.emplace(archivePath, Open(archivePath)).first;
        IOUnit* unit = nullptr;
        uint64_t size = 0;
        bool same = found->second && TFileOpenFileEx(found->second, name.c_str(), 0, &unit) && unit->GetSize(&size)
                    && size < 0x40000000;
        if (same) {
            entry.resize(size_t(size));
            same = size == 0 || TFileReadFile(unit, entry.data(), uint32_t(size));
        }
        if (unit)
            TFileCloseFile(unit);
        FILE* in = same ? std::fopen(filePath.c_str(), "rb") : nullptr;
        if (in) {
            file.assign(size_t(size) + 1, 0);
            same = std::fread(file.data(), 1, file.size(), in) == size_t(size)
                   && std::equal(entry.begin(), entry.end(), file.begin());
            std::fclose(in);
        } else {
            same = false;
        }
        if (!same) {
            ++differ;
            std::printf("differs: %s in %s\n", name.c_str(), archivePath.c_str());
        }
    }
    std::fclose(list);
    for (auto& opened : archives)
        if (opened.second)
            TFileCloseArchive(opened.second);
    std::printf("same %u entries, %u differ\n", count, differ);
    return differ || count == 0 ? 1 : 0;
}

}  // namespace

int main()
{
    static char out[1 << 16];
    std::setvbuf(stdout, out, _IOFBF, sizeof out);
    std::vector<std::string> a = Arguments();
    std::string command = a.size() > 1 ? a[1] : "";
    if (command == "nothing")
        return 0;
    if (command == "lookups" && a.size() == 4)
        return Lookups(a[2], uint32_t(std::strtoul(a[3].c_str(), nullptr, 10)));
    if (command == "handoff")
        return Handoff();
    if (command == "readat" && a.size() == 3)
        return ReadAt(a[2]);
    if (command == "small" && a.size() == 3)
        return Small(a[2]);
    if (command == "read" && a.size() == 3)
        return Read(a[2]);
    if (command == "same" && a.size() == 3)
        return Same(a[2]);
    if (command == "table" && a.size() == 5)
        return Table(a[2], a[3] == "full", uint32_t(std::strtoul(a[4].c_str(), nullptr, 10)));
    std::fprintf(stderr, "usage: archive-bench lookups <archive> <count> | small <archive> | "
                         "table <out> full|sparse <count> | read <folder> | readat <file> | handoff | same <list> | nothing\n");
    return 2;
}
