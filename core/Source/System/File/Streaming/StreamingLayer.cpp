// The streaming layer of the file stack. Opening a listed file yields one
// handle shared by every open: its size is the manifest's, its bytes live in
// the ".part" file it holds open on the layer below. A read plans the range
// chunk by chunk, fetches the first run of absent chunks in the reading
// thread, then copies every piece out of the storage.
//
// Speed: each request costs a round trip, so adjacent absent chunks go in
// one ranged request (prefetched ones too, up to MaxPrefetch a request); a
// fetched run is copied into the read straight from memory and handed to
// the storage as one write job; pieces whose slots lie back to back are
// read from the ".part" file in one call. Chunk states and checks stay per
// chunk.
#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "System/Debug/Debug.h"
#include "System/File/Streaming/StreamingLocal.h"
#include "System/Log/Log.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Vardmoor {

namespace {

const char ThisFile[] = "StreamingLayer.cpp";

void Fail(const char* message) { Debug::SetError(message, 0, StreamingErrorValue); }

// A record from the allocator with the extension and the path behind it;
// the Win32 layer's Close frees it whole.
FileHandle* NewHandle(const char* path, uint32_t flags)
{
    size_t length = String::Length(path);
    auto* file = static_cast<FileHandle*>(Memory::Allocate(
        uint32_t(sizeof(FileHandle) + sizeof(StreamingExtension) + length + 1), MemoryFlags::ZeroFill, ThisFile,
        __LINE__, "FileStack_Streaming::NewHandle"));
    auto* extension = reinterpret_cast<StreamingExtension*>(file + 1);
    file->handle = INVALID_HANDLE_VALUE;
    file->openFlags = flags;
    file->path = reinterpret_cast<char*>(extension + 1);
    String::Copy(file->path, path, length + 1);
    extension->magic = ExtensionMagic;
    file->upperLink = extension;
    return file;
}

void AttachExtension(FileHandle* file, const FileManifestEntry* entry, StorageRecord* record, const char* key)
{
    StreamingExtension* extension = GetExtension(file);
    extension->partInfo = file->info;
    extension->record = record;
    String::Copy(extension->key, key, sizeof extension->key);
    extension->sourceUrl = String::Duplicate(Streaming::ResolveSourceUrl(key).c_str(), ThisFile, __LINE__);
    file->info = {file->path, entry->size, FileAttribute::Normal, 0, 0, 0, FileKind::Regular, 1};
    file->infoValid = 1;
}

void FreeExtension(FileHandle* file)
{
    StreamingExtension* extension = GetExtension(file);
    if (!extension)
        return;
    if (extension->sourceUrl)
        Memory::Free(extension->sourceUrl, 0, ThisFile, __LINE__, nullptr);
    extension->sourceUrl = nullptr;
}

void FreeHandle(FileHandle* file)
{
    FreeExtension(file);
    Memory::Free(file, 0, ThisFile, __LINE__, nullptr);
}

// Made only as a new name: a link left under it is never followed.
bool CreatePartFile(FileLayer* below, const char* name)
{
    FileHandle* file = File::LayerOpen(below, name, nullptr, FileOpen::Read | FileOpen::Write | FileOpen::CreateNew);
    return file && File::LayerClose(below, file);
}

void RefuseLink(const char* name)
{
    char message[StreamingLimits::PathSize + 96];
    String::Format(message, sizeof message, "FileStack_Streaming::StreamingOpen - A link leads elsewhere: %s", name);
    Fail(message);
}

FileHandle* StreamingOpen(const char* path, FileLayer* layer, FileRequest* request)
{
    char key[StreamingLimits::PathSize];
    if (!Streaming::NormalizePath(path, key))
        return nullptr;
    const FileManifestEntry* entry = FileManifest::FindEntry(key);
    if (!entry)
        return nullptr;
    FileLayer* below = layer->next;
    FileInfo local;
    if (File::LayerGetFileKind(below, path) == FileKind::Regular && File::LayerGetFileInfo(below, path, &local) &&
        local.size == entry->size)
        return nullptr;  // complete on disk
    if (entry->flags & EntryFlags::NoStorage) {
        FileHandle* file = NewHandle(path, request->flags);
        AttachExtension(file, entry, nullptr, key);
        return file;
    }
    StorageRecord* record = Storage::GetRecord(below, key, path, entry->size, entry->tag.c_str(), entry->flags);
    if (!record)
        return nullptr;
    // The last Close of the file may still hold its ".part" open.
    for (;;) {
        record->lock.Enter();
        if (!record->closing)
            break;
        record->lock.Leave();
        Thread::Sleep(1);
    }
    if (record->openCount > 0) {
        ++record->openCount;
        FileHandle* shared = record->handle;
        record->lock.Leave();
        return shared;
    }
    // Never the caller's flags: a truncating open would empty the storage.
    constexpr uint32_t PartFlags = FileOpen::Read | FileOpen::Write | FileOpen::MustExist;
    FileHandle* file = NewHandle(path, PartFlags);
    // The ".part" file is written by a program that may run elevated in a
    // folder users may change: never through a link below the load folder.
    std::string loadFolder(entry->absolutePath, entry->loadFolderLength);
    bool opened = false;
    bool linked = false;
    int tries = Storage::IsSharedMode() ? 1 : 25;
    for (int attempt = 0; attempt < tries && !opened && !linked; ++attempt) {
        char name[StreamingLimits::PathSize];
        if (!Storage::BuildName(path, "part", name))
            break;
        if (!File::IsFileReachedWithoutLinks(loadFolder.c_str(), name)) {
            linked = true;
            RefuseLink(name);
            break;
        }
        if (File::LayerGetFileKind(below, name) == FileKind::Missing && !CreatePartFile(below, name)) {
            Storage::RaiseInstanceCounter();
            continue;
        }
        if (!File::LayerOpen(below, name, file, PartFlags)) {
            Storage::RaiseInstanceCounter();
        } else if (!File::IsFileReachedWithoutLinks(loadFolder.c_str(), name, file->handle)) {
            File::LayerClose(below, file);  // frees the record
            file = nullptr;
            linked = true;
            RefuseLink(name);
        } else {
            opened = true;
        }
    }
    if (!opened) {
        if (file)
            FreeHandle(file);
        if (!linked)
            Fail("FileStack_Streaming::StreamingOpen - Unable to open a unique instance of the .part file");
        record->lock.Leave();
        return nullptr;
    }
    AttachExtension(file, entry, record, key);
    if (!Storage::IsSharedMode() && !Storage::LoadPartFile(below, file)) {
        Fail("FileStack_Streaming::StreamingOpen - Failed to parse .part file");
        FreeExtension(file);
        File::LayerClose(below, file);
        record->lock.Leave();
        return nullptr;
    }
    record->openCount = 1;
    record->handle = file;
    record->lock.Leave();
    return file;
}

void ProfileLine(const char* log, int64_t start, uint32_t length, const char* path)
{
    Log::Write(DisabledLogStyle, log, "%10lld, %10d - %s\n", (long long)start, int(length), path);
}

// Prefetched chunks go in requests of at most this many bytes.
constexpr uint32_t MaxPrefetch = 4u << 20;

// Marks the absent chunks of a fetch range fetching, under the storage lock,
// and narrows the range to the first run of them; false when none was
// absent (another thread has them, or they are here).
bool ClaimRange(StorageRecord* record, int64_t* start, uint32_t* length)
{
    std::vector<ReadSegment> plan = Storage::PlanRead(record, *start, *length);
    int64_t runStart = -1;
    int64_t runEnd = -1;
    LockHolder hold(Storage::GetLock());
    for (const ReadSegment& segment : plan) {
        uint32_t index = uint32_t(segment.start / record->chunkSize);
        bool absent = segment.kind == SegmentKind::Fetch && record->chunks[index].state == ChunkState::Absent;
        if (!absent) {
            if (runStart >= 0)
                break;
            continue;
        }
        record->chunks[index].state = ChunkState::Fetching;
        if (runStart < 0)
            runStart = segment.start;
        runEnd = segment.start + segment.fetchLength;
    }
    if (runStart < 0)
        return false;
    *start = runStart;
    *length = uint32_t(runEnd - runStart);
    return true;
}

// Downloads [start, start + length) into a new block; null, with the range
// absent again, on failure.
uint8_t* FetchRun(FileHandle* file, StorageRecord* record, int64_t start, uint32_t length)
{
    StreamingExtension* extension = GetExtension(file);
    auto* buffer = static_cast<uint8_t*>(Storage::TakeRunBuffer(length));
    if (!Transport::Read(extension->sourceUrl, buffer, record->size, start, length)) {
        Storage::ResetChunkRange(record, start, length);
        Storage::GiveBackRunBuffer(buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace

// In the reading thread, as the reads it stands for would: each absent run
// of the range in one request; a failure leaves the rest to those reads.
void StorageRecord::Fetch(uint64_t position, uint32_t length)
{
    FileHandle* file = handle;
    if (!file || !below)
        return;
    int64_t end = int64_t(std::min<uint64_t>(position + length, uint64_t(size)));
    for (int64_t at = int64_t(position); at < end;) {
        int64_t start = at;
        auto runLength = uint32_t(end - at);
        if (!ClaimRange(this, &start, &runLength))
            return;
        ProfileLine("Logs/Profiling_File_Remote.log", start, runLength, file->path);
        uint8_t* run = FetchRun(file, this, start, runLength);
        if (!run)
            return;
        Storage::QueueWrite(this, below, file, run, start, runLength);
        at = start + runLength;
    }
}

namespace Streaming {

void FetchChunk(FileLayer* below, FileHandle* file, ReadSegment* segment)
{
    StreamingExtension* extension = GetExtension(file);
    if (!extension || !extension->record)
        return;
    int64_t start = segment->start;
    uint32_t length = segment->fetchLength;
    if (!ClaimRange(extension->record, &start, &length)) {
        ProfileLine("Logs/Profiling_File_Defer_Cancelled.log", segment->start, segment->fetchLength, file->path);
        return;
    }
    ProfileLine("Logs/Profiling_File_Defer.log", start, length, file->path);
    if (uint8_t* run = FetchRun(file, extension->record, start, length))
        Storage::QueueWrite(extension->record, below, file, run, start, length);
}

bool IsStreamedFileComplete(const char* path)
{
    char key[StreamingLimits::PathSize];
    if (!NormalizePath(path, key))
        return false;
    const FileManifestEntry* entry = FileManifest::FindEntry(key);
    FileLayer* layer = FileStack::FindStreamingLayer();
    if (!entry || !(entry->flags & EntryFlags::WholeFile) || !layer || !layer->next)
        return false;
    FileInfo info;
    return File::LayerGetFileKind(layer->next, path) == FileKind::Regular &&
           File::LayerGetFileInfo(layer->next, path, &info) && info.size == entry->size;
}

}  // namespace Streaming

// ---- Layer operations ------------------------------------------------------------------

bool FileStack_Streaming::Open(FileLayer* layer, FileRequest* request)
{
    // An item below a folder is opened as it lies on disk, through the
    // bottom layer's checks: one still being streamed is not whole there.
    if (request->below) {
        char key[StreamingLimits::PathSize];
        const FileManifestEntry* entry = request->path && Streaming::NormalizePath(request->path, key)
                                             ? FileManifest::FindEntry(key)
                                             : nullptr;
        FileInfo local;
        if (entry && !(File::LayerGetFileKind(layer->next, request->path) == FileKind::Regular &&
                       File::LayerGetFileInfo(layer->next, request->path, &local) && local.size == entry->size)) {
            Debug::SetErrorCode(ErrorCode::NotSupported);
            return false;
        }
        return FileStack::PassDown(layer, request);
    }
    if (FileHandle* file = request->path ? StreamingOpen(request->path, layer, request) : nullptr) {
        request->file = file;
        return true;
    }
    return FileStack::PassDown(layer, request);
}

bool FileStack_Streaming::Close(FileLayer* layer, FileRequest* request)
{
    FileHandle* file = request->file;
    StreamingExtension* extension = GetExtension(file);
    if (!extension)
        return FileStack::PassDown(layer, request);
    StorageRecord* record = extension->record;
    bool ok = true;
    if (record) {
        record->lock.Enter();
        if (--record->openCount > 0) {
            record->lock.Leave();
            return true;
        }
        record->handle = nullptr;
        record->closing = 1;
        record->lock.Leave();
        ok = Storage::CloseRecord(file, extension->key, record);
    }
    FreeExtension(file);
    bool forwarded = FileStack::PassDown(layer, request);
    if (record) {
        LockHolder hold(record->lock);
        record->closing = 0;
    }
    return ok && forwarded;
}

bool FileStack_Streaming::Flush(FileLayer* layer, FileRequest* request)
{
    StreamingExtension* extension = GetExtension(request->file);
    if (extension && extension->record) {
        Streaming::CancelRequests(request->file);
        if (!Storage::FlushHandle(request->file))
            return false;
    }
    return FileStack::PassDown(layer, request);
}

bool FileStack_Streaming::ReadAt(FileLayer* layer, FileRequest* request)
{
    FileHandle* file = request->file;
    StreamingExtension* extension = GetExtension(file);
    if (!extension || !extension->record)
        return FileStack::PassDown(layer, request);
    StorageRecord* record = extension->record;
    FileLayer* below = layer->next;
    std::vector<ReadSegment> plan = Storage::PlanRead(record, request->offset, request->count);
    request->count = 0;
    if (plan.empty())
        return false;

    // First pass: the first run of absent chunks becomes this thread's to fetch.
    int64_t runStart = -1;
    uint32_t runLength = 0;
    {
        LockHolder hold(Storage::GetLock());
        for (const ReadSegment& segment : plan) {
            if (segment.kind == SegmentKind::Fetch) {
                uint32_t index = uint32_t(segment.start / record->chunkSize);
                bool contiguous = runStart < 0 || segment.start == runStart + int64_t(runLength);
                if (record->chunks[index].state != ChunkState::Absent || !contiguous) {
                    if (runStart >= 0)
                        break;
                    continue;  // taken meanwhile: the copy waits for it
                }
                record->chunks[index].state = ChunkState::Fetching;
                if (runStart < 0)
                    runStart = segment.start;
                runLength += segment.fetchLength;
            } else if (runStart >= 0) {
                break;
            }
        }
    }
    // The fetched run's pieces come straight from the downloaded bytes,
    // before the storage takes them.
    auto* out = static_cast<uint8_t*>(request->buffer);
    std::vector<uint8_t> fromRun(plan.size(), 0);
    if (runStart >= 0) {
        ProfileLine("Logs/Profiling_File_Remote.log", runStart, runLength, file->path);
        uint8_t* run = FetchRun(file, record, runStart, runLength);
        if (!run)
            return false;
        uint32_t at = 0;
        for (size_t i = 0; i < plan.size(); ++i) {
            const ReadSegment& segment = plan[i];
            if (segment.kind == SegmentKind::Prefetch)
                continue;
            if (segment.kind == SegmentKind::Fetch && segment.start >= runStart &&
                segment.start < runStart + int64_t(runLength)) {
                memcpy(out + at, run + (segment.offset - runStart), segment.length);
                fromRun[i] = 1;
            }
            at += segment.length;
        }
        Storage::QueueWrite(record, below, file, run, runStart, runLength);
    }

    // Second pass: every other piece from the storage, prefetches fetched.
    uint32_t copied = 0;
    bool ok = true;
    for (size_t i = 0; i < plan.size() && ok;) {
        ReadSegment& segment = plan[i];
        if (segment.kind == SegmentKind::Prefetch) {
            // Adjacent prefetches in one request.
            ReadSegment group = segment;
            size_t next = i + 1;
            for (; next < plan.size() && plan[next].kind == SegmentKind::Prefetch &&
                   plan[next].start == group.start + int64_t(group.fetchLength) &&
                   group.fetchLength + plan[next].fetchLength <= MaxPrefetch;
                 ++next)
                group.fetchLength += plan[next].fetchLength;
            Streaming::FetchChunk(below, file, &group);
            i = next;
            continue;
        }
        if (fromRun[i]) {
            copied += segment.length;
            ++i;
            continue;
        }
        size_t served = Storage::ReadStored(below, file, out + copied, plan.data() + i, plan.size() - i, record);
        for (size_t k = 0; k < served; ++k)
            copied += plan[i + k].length;
        if (served) {
            i += served;
            continue;
        }
        ok = Storage::ReadLocal(below, file, out + copied, segment.offset, segment.length, record);
        if (ok)
            copied += segment.length;
        ++i;
    }
    request->count = copied;
    return ok;
}

namespace {

struct CollectedEntry {
    bool isDirectory;
    std::string shortName;
};

struct Collected {
    std::map<std::string, CollectedEntry> names;
};

bool CollectEntry(FileEntry* entry)
{
    static_cast<Collected*>(entry->userArgument)->names[entry->name] = {entry->isDirectory != 0,
                                                                        entry->shortName ? entry->shortName : ""};
    return true;
}

void ListManifestFiles(const char* folder, Collected* collected)
{
    FileManifest* manifest = FileManifest::Get();
    char absolute[File::PathBufferSize];
    if (!manifest || !File::MakeAbsolutePath(folder, absolute))
        return;
    std::string wanted = absolute;
    for (char& c : wanted)
        if (c == '/')
            c = '\\';
    if (wanted.empty() || wanted.back() != '\\')
        wanted += '\\';
    for (const auto& [key, entry] : manifest->entries) {
        if (entry.size <= 0)
            continue;
        const char* name = String::GetFilePart(entry.absolutePath);
        size_t folderLength = size_t(name - entry.absolutePath);
        if (folderLength == wanted.size() && String::EqualNNoCase(entry.absolutePath, wanted.c_str(), folderLength))
            collected->names.emplace(name, CollectedEntry{false, {}});
    }
}

}  // namespace

bool FileStack_Streaming::Enumerate(FileLayer* layer, FileRequest* request)
{
    FileEnumerateCallback callback = request->callback;
    void* argument = request->userArgument;
    Collected collected;
    request->callback = CollectEntry;
    request->userArgument = &collected;
    bool ok = FileStack::PassDown(layer, request);
    request->callback = callback;
    request->userArgument = argument;
    if (!ok)
        return false;
    ListManifestFiles(request->path, &collected);
    for (const auto& [name, found] : collected.names) {
        wchar_t wide[1024];
        char back[1024];
        int written = 0;
        int read = 0;
        String::ConvertUTF8ToUTF16(wide, 1024, name.c_str(), -1, &written, &read);
        String::ConvertUTF16ToUTF8(back, sizeof back, wide, -1, &written, &read);
        FileEntry entry = {request->path, back, argument, uint8_t(found.isDirectory), 0, found.shortName.c_str()};
        if (callback && !callback(&entry))
            return false;
    }
    return true;
}

bool FileStack_Streaming::GetFileInfo(FileLayer* layer, FileRequest* request)
{
    // An item below a folder is asked as it lies on disk.
    if (request->below)
        return FileStack::PassDown(layer, request);
    if (!request->file && request->path) {
        char key[StreamingLimits::PathSize];
        const FileManifestEntry* entry = Streaming::NormalizePath(request->path, key) ? FileManifest::FindEntry(key)
                                                                                    : nullptr;
        if (!entry)
            return FileStack::PassDown(layer, request);
        *request->info = {request->path, entry->size, FileAttribute::Normal, 0, 0, 0,
                          entry->size <= 0 ? FileKind::Directory : FileKind::Regular, 1};
        return true;
    }
    if (!FileStack::PassDown(layer, request))
        return false;
    StreamingExtension* extension = GetExtension(request->file);
    if (extension)
        if (const FileManifestEntry* entry = FileManifest::FindEntry(extension->key))
            request->info->size = entry->size;
    return true;
}

bool FileStack_Streaming::GetFileKind(FileLayer* layer, FileRequest* request)
{
    if (!request->path) {
        request->info->kind = FileKind::Missing;
        return true;
    }
    char key[StreamingLimits::PathSize];
    if (Streaming::NormalizePath(request->path, key) && FileManifest::FindEntry(key)) {
        request->info->kind = FileKind::Regular;
        return true;
    }
    return FileStack::PassDown(layer, request);
}

bool FileStack_Streaming::Shutdown(FileLayer* layer, FileRequest* request)
{
    ShutdownStreaming();
    return FileStack::PassDown(layer, request);
}

bool FileStack_Streaming::RefuseOnStreamed(FileLayer* layer, FileRequest* request)
{
    if (GetExtension(request->file)) {
        Debug::SetErrorCode(ErrorCode::NotSupported);
        return false;
    }
    return FileStack::PassDown(layer, request);
}

namespace {
using FS = FileStack_Streaming;
constexpr FileLayerOperation Forward = FileStack::PassDown;
}  // namespace

const FileLayer FileStack_Streaming::Layer = {
    &FileStack_Streaming::Layer,
    nullptr,
    {
        Forward,                 // SetWorkingDirectory
        FS::Close,               // Close
        Forward,                 // (no operation)
        Forward,                 // GetWorkingDirectory
        FS::Enumerate,           // Enumerate
        FS::GetFileKind,         // GetFileKind
        FS::Flush,               // Flush
        FS::GetFileInfo,         // GetFileInfo
        Forward,                 // GetFreeSpace
        Forward,                 // GetPosition
        Forward,                 // GetRootLength
        Forward,                 // IsAbsolutePath
        Forward,                 // IsReadOnly
        Forward,                 // MakeAbsolutePath
        Forward,                 // MakeDirectory
        Forward,                 // Move
        Forward,                 // Copy
        FS::Open,                // Open
        FileStack::GuardedRead,  // Read
        FS::ReadAt,              // ReadAt
        Forward,                 // DeleteDirectory
        Forward,                 // Reopen
        FS::RefuseOnStreamed,    // SetSize
        Forward,                 // SetFileInfo
        Forward,                 // SetPosition
        Forward,                 // Delete
        FS::RefuseOnStreamed,    // Write
        FS::RefuseOnStreamed,    // WriteAt
        FS::Shutdown,            // Shutdown
    }};
static_assert(FileOp::Slot(FileOp::WriteAt) == 27 && FileOp::Slot(FileOp::Read) == 18);

}  // namespace Vardmoor
