// zvk: a thin command line over the archive library, for tests, the README
// and the archive maker.
//   zvk list <archive> [folder]            the files, with their sizes, then the delete markers
//   zvk extract <archive> <name> <output>  one file to disk
//   zvk verify <archive>                   reads every file whole (CRC and sector checksums)
//   zvk pack <archive> <folder>            a new archive of every file under the folder
//   zvk hash <purpose> <text>              the archive name hash of the text, in decimal
// --repair <host[:port]> before or after the command mends damaged data from
// that repair server (and the repair cache beside zvk) while reading.
// --stream <manifest> serves the files the streaming manifest lists (a path
// or an "http://" URL) through the streaming layer; --stats prints the time
// the command took and the peak memory to standard error.
// Exit code 0 on success, 1 when something failed, 2 for a wrong command line.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Repair/Repair.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/TFile.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/File/Streaming/Streaming.h"
#include "System/Memory/Memory.h"
#include "System/Process/Process.h"
#include "System/Thread/Thread.h"
#include "Vardmoor/Util/ScopedCall.h"

using namespace Vardmoor;

namespace {

// The file stack's open flags: write, create always.
constexpr uint32_t CreateForWrite = 0x0102;
// Files are read in pieces this large (a whole file up to it): large enough
// for the sector unit to spread a piece over its workers.
constexpr uint32_t Piece = 16u << 20;

std::vector<std::string> Arguments()
{
    Utf8CommandLine line;
    return std::vector<std::string>(line.Arguments(), line.Arguments() + line.Count());
}

// Stored names are outside input: a control character (C0, DEL, C1) or a
// byte that is not UTF-8 could steer the terminal, so it is shown as \xNN.
std::string Printable(const std::string& text)
{
    std::string out;
    auto escape = [&out](unsigned char c) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
    };
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                escape(c);
            else
                out += char(c);
            ++i;
            continue;
        }
        // One well-formed UTF-8 sequence (no overlong form, no surrogate),
        // kept unless it encodes a C1 control (U+0080 to U+009F).
        size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        uint32_t point = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        bool good = length > 0 && i + length <= text.size();
        for (size_t k = 1; good && k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            good = (next & 0xC0) == 0x80;
            point = point << 6 | (next & 0x3F);
        }
        good = good && !(length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF)))
               && !(length == 4 && (point < 0x10000 || point > 0x10FFFF)) && !(point >= 0x80 && point <= 0x9F);
        if (good) {
            out.append(text, i, length);
            i += length;
        } else {
            escape(c);
            ++i;
        }
    }
    return out;
}

// Both streams are buffered and end their lines in "\r\n" made here:
// standard output in binary mode, fully buffered (in text mode the C runtime
// under Wine writes to a device, a console or /dev/null, a few bytes at a
// time, buffer or not); standard error through the library's own buffer,
// so that its diagnostics and ours stay in the order they were made.
void PrintTo(bool error, const char* format, va_list arguments)
{
    char text[2048];
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length <= 0)
        return;
    length = std::min<int>(length, int(sizeof text) - 1);
    std::string line;
    for (int i = 0; i < length; ++i) {
        if (text[i] == '\n')
            line += '\r';
        line += text[i];
    }
    if (error)
        Debug::WriteStderr(line.c_str());
    else
        std::fwrite(line.data(), 1, line.size(), stdout);
}

void Print(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    PrintTo(false, format, arguments);
    va_end(arguments);
}

void Complain(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    PrintTo(true, format, arguments);
    va_end(arguments);
}

// What failed, with the library's last error and the calling thread's
// newest error text.
std::string Explanation(const char* what, const std::string& name)
{
    ErrorChainEntry* top = Debug::GetErrorChain();
    char line[2048];
    std::snprintf(line, sizeof line, "zvk: %s %s (error %u)%s%s\n", what, Printable(name).c_str(), TFileGetLastError(),
                  top ? ": " : "", top && top->message ? Printable(top->message).c_str() : "");
    return line;
}

void Explain(const char* what, const std::string& name) { Complain("%s", Explanation(what, name).c_str()); }

// Every file name under the folder, recursively; the delete markers' names
// too when asked.
std::vector<std::string> Names(ArchiveHandle archive, const std::string& folder, bool* complete,
                               std::vector<std::string>* markers = nullptr)
{
    std::vector<std::string> names;
    Zorvak::Enumerator* enumerator = nullptr;
    *complete = false;
    uint32_t flags = TFileEnumerateFlags::Recursive | TFileEnumerateFlags::Files;
    if (markers)
        flags |= TFileEnumerateFlags::DeleteMarkers;
    if (!TFileOpenArchiveEnumerator(archive, folder.c_str(), flags, &enumerator))
        return names;
    char name[1024];
    int result;
    while ((result = TFileArchiveEnumeratorNext(enumerator, name, sizeof name)) == TFileEnumerateResult::File ||
           result == TFileEnumerateResult::DeleteMarker)
        (result == TFileEnumerateResult::File ? names : *markers)
            .push_back(folder.empty() ? name : folder + "\\" + name);
    *complete = result == TFileEnumerateResult::End;
    TFileCloseArchiveEnumerator(enumerator);
    return names;
}

// One read buffer for the whole run, grown to the largest piece asked and
// never cleared: a fresh large block per file costs more than reading a
// small file (under Wine above all).
class ReadBuffer {
public:
    ReadBuffer() = default;
    ~ReadBuffer()
    {
        if (data_)
            Memory::Free(data_, 0, __FILE__, __LINE__, "zvk");
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    uint8_t* Get(uint32_t size)
    {
        if (size > size_) {
            if (data_)
                Memory::Free(data_, 0, __FILE__, __LINE__, "zvk");
            data_ = static_cast<uint8_t*>(Memory::Allocate(size, 0, __FILE__, __LINE__, "zvk"));
            size_ = size;
        }
        return data_;
    }

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

// Reads the file whole, handing each piece to the sink (which may be null).
bool ReadEntry(ArchiveHandle archive, const std::string& name, IOUnit* sink, ReadBuffer& buffer)
{
    IOUnit* file = nullptr;
    if (!TFileOpenFileEx(archive, name.c_str(), 0, &file)) {
        Explain("cannot open", name);
        return false;
    }
    uint64_t size = 0;
    bool ok = file->GetSize(&size);
    uint8_t* piece = ok && size ? buffer.Get(uint32_t(size < Piece ? size : Piece)) : nullptr;
    for (uint64_t done = 0; ok && done < size;) {
        uint32_t want = uint32_t(size - done < Piece ? size - done : Piece);
        TFileSetLastError(0);
        ok = TFileReadFile(file, piece, want) && TFileGetLastError() != TFILE_ERROR_HANDLE_EOF;
        if (ok && sink)
            ok = sink->Write(piece, done, want);
        done += want;
    }
    if (!ok)
        Explain("cannot read", name);
    TFileCloseFile(file);
    return ok;
}

int List(ArchiveHandle archive, std::string folder)
{
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    bool complete = false;
    std::vector<std::string> markers;
    for (const std::string& name : Names(archive, folder, &complete, &markers)) {
        IOUnit* file = nullptr;
        if (TFileOpenFileEx(archive, name.c_str(), 0, &file)) {
            Print("%10u %10u  %s\n", IOUnitGetSize32(file), TFileGetCompressedSize(file),
                        Printable(name).c_str());
            TFileCloseFile(file);
        } else {
            Print("%10s %10s  %s\n", "?", "?", Printable(name).c_str());
        }
    }
    for (const std::string& name : markers)
        Print("%10s %10s  %s (deleted)\n", "-", "-", Printable(name).c_str());
    if (!complete)
        Print("(the archive holds files its name list does not name)\n");
    return 0;
}

int Extract(ArchiveHandle archive, const std::string& name, const std::string& output)
{
    IOUnit* sink = IOFileUnit::Create(nullptr, output.c_str(), CreateForWrite);
    if (!sink) {
        Complain("zvk: cannot create %s\n", Printable(output).c_str());
        return 1;
    }
    ReadBuffer buffer;
    bool ok = ReadEntry(archive, name, sink, buffer);
    ok = IOUnit::Release(sink) && ok;
    return ok ? 0 : 1;
}

int Verify(ArchiveHandle archive)
{
    bool complete = false;
    std::vector<std::string> names = Names(archive, "", &complete);
    int failed = 0;
    ReadBuffer buffer;
    for (const std::string& name : names)
        failed += ReadEntry(archive, name, nullptr, buffer) ? 0 : 1;
    Print("%u file(s), %d failed%s\n", unsigned(names.size()), failed,
                complete ? "" : ", some files are not named");
    return failed ? 1 : 0;
}

struct PackList {
    std::string root;
    std::vector<std::string> files;  // relative to the root, '\\' separated
};

// Files are reported first, then each sub-folder, which is walked in turn.
bool CollectFile(FileEntry* entry)
{
    auto* list = static_cast<PackList*>(entry->userArgument);
    std::string path = std::string(entry->directory) + "\\" + entry->name;
    if (entry->isLink)
        return true;
    if (entry->isDirectory)
        return File::ListDirectory(path.c_str(), list, CollectFile, false);
    list->files.push_back(path.substr(list->root.size() + 1));
    return true;
}

// Reads exactly count bytes at the file's position. Sequential reads need
// no position of their own, which under Wine costs a server round trip.
bool ReadExact(FileHandle* file, uint8_t* buffer, uint32_t count)
{
    while (count > 0) {
        uint32_t done = count;
        if (!File::Read(file, buffer, &done) || done == 0)
            return false;
        buffer += done;
        count -= done;
    }
    return true;
}

// One file into the archive, read and written in pieces of at most piece
// bytes: memory stays the same whatever the file's size.
bool PackFile(ArchiveHandle archive, const std::string& name, FileHandle* source, uint64_t size, ReadBuffer& buffer,
              uint32_t piece)
{
    IOUnit* file = nullptr;
    bool ok = size <= 0xFFFFFFFFull
              && TFileCreateFile(archive, name.c_str(), uint32_t(size), TFileCreateFlags::Compressed, &file);
    uint8_t* data = ok && size ? buffer.Get(uint32_t(size < piece ? size : piece)) : nullptr;
    for (uint64_t done = 0; ok && done < size;) {
        uint32_t want = uint32_t(size - done < piece ? size - done : piece);
        ok = ReadExact(source, data, want) && TFileWriteFile(file, data, want);
        done += want;
    }
    if (file)
        ok = IOUnit::Release(file) && ok;
    return ok;
}

bool OpenSource(const std::string& path, FileHandle** source, uint64_t* size)
{
    *source = nullptr;
    if (!File::Open(path.c_str(), FileOpen::Read | FileOpen::ShareRead | FileOpen::MustExist, source))
        return false;
    const FileInfo* info = File::GetCachedFileInfo(*source);
    if (info->size < 0) {
        File::Close(*source);
        *source = nullptr;
        return false;
    }
    *size = uint64_t(info->size);
    return true;
}

// ---- Many small files at once ----------------------------------------------------------
// The main thread reads the files in order, alone: under Wine each file's
// open, first read and close are round trips to the Wine server, which
// serves one request at a time, and threads that queue there side by side
// only slow it down. Files under SmallFile are read into batches; pool
// workers compress each batch into an archive in memory of their own, and
// the main thread copies the stored bytes into the archive batch after batch
// in the files' order, as the library's raw copy does (the stored form does
// not depend on where it lies). So the archive is the one that packing file
// after file makes. Larger files go to the archive from the main thread,
// whose sector unit spreads them over the pool itself.
constexpr uint64_t SmallFile = 1u << 20;
// A file this small costs less to compress than to copy from a batch: while
// no batch is under way, such files are packed from the main thread.
constexpr uint64_t TinyFile = 4096;
// A batch holds at most this many files and input bytes: what the workers
// hold in memory at once stays bounded.
constexpr size_t BatchFiles = 128;
constexpr uint64_t BatchBytes = 2u << 20;
constexpr uint32_t MaxPackWorkers = 8;

struct PackItem {
    std::string name;
    std::string refusal;  // why the name cannot be packed at all, or empty
};

struct Batch {
    struct File {
        size_t item;
        size_t offset;  // in data
        uint32_t size;
        std::string failure;  // the complaint, or empty
    };
    const std::vector<PackItem>* items = nullptr;
    ThreadPool::Worker* worker = nullptr;
    bool posted = false;
    std::atomic<bool> finished{false};  // the worker is done with it
    std::vector<File> files;
    std::vector<uint8_t> data;
    ArchiveHandle scratch = nullptr;
    // The archive of the batch before, placed already: the worker closes it,
    // which writes its tables, off the main thread.
    ArchiveHandle spent = nullptr;
};

ArchiveHandle CreateScratch()
{
    IOUnit* memory = IOMemoryUnit::Create(nullptr);
    ArchiveHandle scratch = nullptr;
    bool made = memory && TFileCreateArchive(memory, "zvk pack batch", 0, 0, &scratch, Zorvak::DefaultSectorSize);
    if (memory)
        IOUnit::Release(memory);
    if (!made)
        return nullptr;
    TFileSetChecksumFlags(scratch, TFileChecksumFlags::CRC32 | TFileChecksumFlags::MD5);
    return scratch;
}

// Written a sector a call: this thread is the pool's already, so its sector
// unit must not hand work on to others.
bool PackBytes(ArchiveHandle archive, const std::string& name, const uint8_t* data, uint32_t size)
{
    IOUnit* file = nullptr;
    if (!TFileCreateFile(archive, name.c_str(), size, TFileCreateFlags::Compressed, &file))
        return false;
    bool ok = true;
    for (uint32_t done = 0; ok && done < size; done += Zorvak::DefaultSectorSize)
        ok = TFileWriteFile(file, data + done, std::min(size - done, Zorvak::DefaultSectorSize));
    return IOUnit::Release(file) && ok;
}

void CompressBatch(void* argument)
{
    auto* batch = static_cast<Batch*>(argument);
    if (batch->spent)
        TFileCloseArchive(batch->spent);
    batch->spent = nullptr;
    batch->scratch = CreateScratch();
    if (!batch->scratch) {
        batch->finished.store(true, std::memory_order_release);
        return;
    }
    for (Batch::File& file : batch->files) {
        const PackItem& item = (*batch->items)[file.item];
        if (file.failure.empty() && !PackBytes(batch->scratch, item.name, batch->data.data() + file.offset, file.size))
            file.failure = Explanation("cannot pack", item.name);
    }
    batch->finished.store(true, std::memory_order_release);
}

class Packer {
public:
    Packer(ArchiveHandle archive, const std::string& root, const std::vector<PackItem>& items)
        : archive_(archive), root_(root), items_(items)
    {
    }

    int Run()
    {
        uint32_t count = std::min(ThreadPool::CountProcessors(), MaxPackWorkers);
        ThreadPool::Worker* workers[MaxPackWorkers] = {};
        ThreadPool::Pool* pool = IOUnit::GetWorkerPool();
        if (count < 2 || !ThreadPool::Acquire(pool, int(count), workers))
            count = 0;
        for (uint32_t w = 0; w < count; ++w) {
            batches_.push_back(std::make_unique<Batch>());
            batches_.back()->items = &items_;
            batches_.back()->worker = workers[w];
            free_.push_back(batches_.back().get());
        }
        Batch* filling = Take();
        for (size_t i = 0; i < items_.size(); ++i) {
            const PackItem& item = items_[i];
            FileHandle* source = nullptr;
            uint64_t size = 0;
            std::string failure = item.refusal;
            if (failure.empty() && !OpenSource(root_ + "\\" + item.name, &source, &size))
                failure = Explanation("cannot pack", item.name);
            if (source && filling && size < TinyFile && filling->files.empty())
                PlaceFinished();
            bool alone = source && filling && size < TinyFile && filling->files.empty() && running_.empty();
            if (source && (size >= SmallFile || !filling || alone)) {
                // After every file before it.
                Post(&filling);
                Drain();
                if (!PackFile(archive_, item.name, source, size, buffer_, Piece)) {
                    Explain("cannot pack", item.name);
                    ++failed_;
                }
                File::Close(source);
                if (!filling)
                    filling = Take();
                continue;
            }
            if (!filling) {
                Complain("%s", failure.c_str());
                ++failed_;
                continue;
            }
            if (filling->data.size() + size > BatchBytes) {
                Post(&filling);
                filling = Take();
            }
            Batch::File file{i, filling->data.size(), uint32_t(size), failure};
            if (source) {
                filling->data.resize(file.offset + file.size);
                if (!ReadExact(source, filling->data.data() + file.offset, file.size))
                    file.failure = Explanation("cannot pack", item.name);
                File::Close(source);
            }
            filling->files.push_back(file);
            if (filling->files.size() >= BatchFiles) {
                Post(&filling);
                filling = Take();
            }
        }
        Post(&filling);
        Drain();
        for (const std::unique_ptr<Batch>& batch : batches_)
            if (batch->spent)
                TFileCloseArchive(batch->spent);
        if (count)
            ThreadPool::Return(pool, int(count), workers);
        return failed_;
    }

private:
    // An empty batch to fill, once one is free (placing the oldest running
    // one first when none is); null without workers.
    Batch* Take()
    {
        if (free_.empty() && !running_.empty())
            PlaceOldest();
        if (free_.empty())
            return nullptr;
        Batch* batch = free_.back();
        free_.pop_back();
        batch->files.clear();
        batch->data.clear();
        return batch;
    }

    // An empty batch stays to be filled.
    void Post(Batch** batch)
    {
        if (!*batch || (*batch)->files.empty())
            return;
        (*batch)->finished.store(false);
        (*batch)->posted = ThreadPool::Post((*batch)->worker, *batch, CompressBatch);
        if (!(*batch)->posted)
            CompressBatch(*batch);
        running_.push_back(*batch);
        *batch = nullptr;
    }

    void PlaceFinished()
    {
        while (!running_.empty() && running_.front()->finished.load(std::memory_order_acquire))
            PlaceOldest();
    }

    void Drain()
    {
        while (!running_.empty())
            PlaceOldest();
    }

    void PlaceOldest()
    {
        Batch* batch = running_.front();
        running_.pop_front();
        if (batch->posted)
            ThreadPool::WaitDone(batch->worker);
        for (const Batch::File& file : batch->files) {
            const PackItem& item = items_[file.item];
            if (!file.failure.empty()) {
                Complain("%s", file.failure.c_str());
                ++failed_;
            } else if (!batch->scratch) {
                // No archive in memory for the batch: packed here.
                if (!PackBytes(archive_, item.name, batch->data.data() + file.offset, file.size)) {
                    Explain("cannot pack", item.name);
                    ++failed_;
                }
            } else if (!CopyEntry(batch->scratch, item.name)) {
                Explain("cannot pack", item.name);
                ++failed_;
            }
        }
        batch->spent = batch->scratch;
        batch->scratch = nullptr;
        free_.push_back(batch);
    }

    bool CopyEntry(ArchiveHandle scratch, const std::string& name)
    {
        IOUnit* stored = nullptr;
        if (TFileOpenFileEx(scratch, name.c_str(), 0, &stored) != 1)
            return false;
        bool ok = TFileCopyFile(stored, archive_, name.c_str(), TFileCreateFlags::Compressed);
        TFileCloseFile(stored);
        return ok;
    }

    ArchiveHandle archive_;
    const std::string& root_;
    const std::vector<PackItem>& items_;
    std::vector<std::unique_ptr<Batch>> batches_;
    std::vector<Batch*> free_;
    std::deque<Batch*> running_;  // in the items' order
    int failed_ = 0;
    ReadBuffer buffer_;
};

int Pack(const std::string& archiveName, std::string folder)
{
    for (char& c : folder)
        if (c == '/')
            c = '\\';
    while (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    PackList list{folder, {}};
    if (!File::ListDirectory(folder.c_str(), &list, CollectFile, false)) {
        Complain("zvk: cannot list %s\n", Printable(folder).c_str());
        return 1;
    }
    IOUnit* file = IOFileUnit::Create(nullptr, archiveName.c_str(), CreateForWrite | 0x1);
    // Written through a cache of two 1 MiB blocks: small files' stored bytes
    // go down a block at a time, not a system call each.
    IOUnit* unit = file ? IOAlignUnit::Create(nullptr, 0, 1u << 20, 2, true, true, 16, true, file) : nullptr;
    ArchiveHandle archive = nullptr;
    if (!unit || !TFileCreateArchive(unit, archiveName.c_str(), 1000, 0, &archive, Zorvak::DefaultSectorSize)) {
        Explain("cannot create archive", archiveName);
        if (unit)
            IOUnit::Release(unit);
        return 1;
    }
    IOUnit::Release(unit);  // the archive holds its own reference
    // The MD5 of every file: what the repair service finds and checks files by.
    TFileSetChecksumFlags(archive, TFileChecksumFlags::CRC32 | TFileChecksumFlags::MD5);
    // Archive names ignore the case of ASCII letters: a second file whose
    // name differs from an earlier one only so would name the same entry.
    std::vector<PackItem> items;
    std::map<std::string, std::string> taken;
    for (const std::string& name : list.files) {
        std::string key = name;
        for (char& c : key)
            c = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        auto [earlier, fresh] = taken.emplace(key, name);
        std::string refusal;
        if (!fresh)
            refusal = "zvk: cannot pack " + Printable(name) + ": it has the same archive name as "
                      + Printable(earlier->second) + "\n";
        items.push_back({name, refusal});
    }
    int failed = Packer(archive, folder, items).Run();
    if (!TFileCloseArchive(archive)) {
        Explain("cannot write", archiveName);
        return 1;
    }
    Print("%u file(s) packed, %d failed\n", unsigned(list.files.size()), failed);
    return failed ? 1 : 0;
}

// Takes "--repair <server>" out of the arguments; false when its value is missing.
bool TakeRepairOption(std::vector<std::string>& a, std::string* server)
{
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] != "--repair")
            continue;
        if (i + 1 >= a.size())
            return false;
        *server = a[i + 1];
        a.erase(a.begin() + long(i), a.begin() + long(i) + 2);
        return true;
    }
    return true;
}

struct StreamingOptions {
    std::string manifest;
    bool stats = false;
    bool ok = true;
};

StreamingOptions TakeStreamingOptions(std::vector<std::string>& a)
{
    StreamingOptions options;
    for (size_t i = 1; i < a.size();) {
        if (a[i] == "--stats") {
            options.stats = true;
            a.erase(a.begin() + long(i));
        } else if (a[i] == "--stream") {
            options.ok = options.ok && i + 1 < a.size();
            if (i + 1 < a.size())
                options.manifest = a[i + 1];
            a.erase(a.begin() + long(i), a.begin() + long(std::min(i + 2, a.size())));
        } else {
            ++i;
        }
    }
    return options;
}

// Printed when main returns: from the command's start (Wine's own start-up
// and the manifest load left out) to its end, and the process's peak.
class Stats {
public:
    explicit Stats(bool on) : on_(on) { QueryPerformanceCounter(&start_); }
    ~Stats()
    {
        if (!on_)
            return;
        LARGE_INTEGER end;
        LARGE_INTEGER frequency;
        QueryPerformanceCounter(&end);
        QueryPerformanceFrequency(&frequency);
        PROCESS_MEMORY_COUNTERS memory = {};
        memory.cb = sizeof memory;
        GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
        Complain("stats: %.3f s, peak %lu KiB\n", double(end.QuadPart - start_.QuadPart) / double(frequency.QuadPart),
                     (unsigned long)(memory.PeakWorkingSetSize / 1024));
    }

private:
    bool on_;
    LARGE_INTEGER start_;
};

}  // namespace

int main()
{
    // Unbuffered, every line is a write of its own (under Wine, to a file or
    // /dev/null too): a list of many names would take minutes.
    static char out[1 << 16];
    _setmode(_fileno(stdout), _O_BINARY);
    std::setvbuf(stdout, out, _IOFBF, sizeof out);
    Debug::BufferStderr();
    std::vector<std::string> a = Arguments();
    static std::string server;  // the repair service keeps the pointer
    bool options = TakeRepairOption(a, &server);
    StreamingOptions streaming = TakeStreamingOptions(a);
    options = options && streaming.ok;
    std::string command = a.size() > 1 ? a[1] : "";
    bool known = (command == "list" && (a.size() == 3 || a.size() == 4)) || (command == "extract" && a.size() == 5)
                 || (command == "verify" && a.size() == 3) || (command == "pack" && a.size() == 4)
                 || (command == "hash" && a.size() == 4);
    if (!known || !options) {
        Complain("usage: zvk [--repair <host[:port]>] list <archive> [folder]\n"
                 "       zvk [--repair <host[:port]>] extract <archive> <name> <output>\n"
                 "       zvk [--repair <host[:port]>] verify <archive>\n"
                 "       zvk pack <archive> <folder>\n"
                 "       zvk hash <purpose> <text>\n"
                 "       list, extract and verify also take --stream <manifest> and --stats\n");
        return 2;
    }
    if (!streaming.manifest.empty() && !InitializeStreaming(streaming.manifest.c_str(), nullptr, nullptr, nullptr, 0)) {
        Explain("cannot stream from", streaming.manifest);
        return 1;
    }
    Stats stats(streaming.stats);
    if (command == "pack")
        return Pack(a[2], a[3]);
    if (command == "hash") {
        Print("%u\n", HashFileName(uint32_t(std::strtoul(a[2].c_str(), nullptr, 10)), a[3].c_str()));
        return 0;
    }
    if (!server.empty())
        Repair::SetServerName(server.c_str());
    ArchiveHandle archive = nullptr;
    if (!TFileOpenArchive(a[2].c_str(), 1000, 0, &archive)) {
        Explain("cannot open archive", a[2]);
        return 1;
    }
    ScopedCall close;
    ScopedCall::BindCloseArchive(&close, archive);
    // Unreadable tables leave the archive open and empty: listing or
    // verifying nothing would report a damaged archive as a clean one.
    bool readable = false;
    if (!TFileAreArchiveTablesReadable(archive, &readable) || !readable) {
        Complain("zvk: cannot read the tables of %s: the archive is damaged or not whole\n",
                     Printable(a[2]).c_str());
        return 1;
    }
    return command == "list" ? List(archive, a.size() == 4 ? a[3] : "")
           : command == "extract" ? Extract(archive, a[3], a[4])
                                  : Verify(archive);
}
