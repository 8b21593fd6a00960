// The entry points: each fills a request on its own frame, hands it to the
// top of the stack (or to a given layer) and copies results out only on
// success.
#include "System/File/File.h"

#include "System/File/FileLocal.h"
#include "System/Module/Using.h"

namespace Vardmoor {

namespace {

// One of the source files that hold a use of the module for the process's life.
ModuleRegistration g_fileUse __attribute__((init_priority(111)))("Vardmoor::File", nullptr, nullptr, 0);

// Every bit is set, so a query asks for the whole record; callers then copy a complete FileInfo
// and need not know which fields were filled.
constexpr uint32_t AllFields = 0xFFFFFFFFu;

// Zeroed, with the code set and the info pointer at the request's own record.
struct Request : FileRequest {
    // Entry points set only the fields they use and rely on the rest being zero or null. Because
    // info points into the object itself, a copied Request would still point at the first one's
    // record, and neither may be used after its frame ends.
    explicit Request(uint32_t code) : FileRequest{}
    {
        operation = code;
        info = &infoRecord;
    }
};

// Serves the operations whose one input is a path and whose one answer is success or failure. The
// path goes down as given, null included.
bool PathRequest(uint32_t code, const char* path)
{
    Request request(code);
    request.path = path;
    return FileLocal::Serve(&request);
}

bool FileOnlyRequest(uint32_t code, FileHandle* file)
{
    Request request(code);
    request.file = file;
    return FileLocal::Serve(&request);
}

// What GetCachedFileInfo answers when no layer can: size -1, kind missing.
constinit const FileInfo NoFileInfo = {nullptr, -1, 0, 0, 0, 0, FileKind::Missing, 0};

// ReadAt, or Read with the offset -1 (the current position).
bool ReadRequest(uint32_t operation, FileHandle* file, void* buffer, uint32_t* count, int64_t offset)
{
    // The wanted size must be saved before the next step wipes it. A null count asks for zero
    // bytes.
    uint32_t wanted = count ? *count : 0;
    // Cleared before the request, so a failed read leaves the caller with 0 rather than the size
    // asked for. Write and LayerReadAt differ: they leave the caller's number alone on failure.
    if (count)
        *count = 0;
    Request request(operation);
    request.file = file;
    request.buffer = buffer;
    request.count = wanted;
    request.offset = offset;
    if (!FileLocal::Serve(&request))
        return false;
    // The request's count goes down as bytes wanted and comes back as bytes read. A short read is
    // still a success: asked for 10 and given 4, the call returns true with 4 here.
    if (count)
        *count = request.count;
    return true;
}

bool MakeDirectoryRequest(const char* path, bool recursive)
{
    Request request(FileOp::MakeDirectory);
    request.path = path;
    request.recursive = recursive ? 1 : 0;
    request.openAccess = 0;
    return FileLocal::Serve(&request);
}

// A request on an item below, served: its outcome, failed where a layer
// above answered without one.
ItemOutcome ServedBelow(Request* request)
{
    // Set to failed beforehand, so a layer that answers the request itself without naming an
    // outcome is never taken for one that did the work.
    request->outcome = ItemOutcome::failed;
    bool done = FileLocal::Serve(request);
    // A true answer passes the outcome on as it stands. A false answer keeps its reason, such as
    // missing or elsewhere, but false together with done contradicts itself and becomes failed.
    return done ? request->outcome : request->outcome == ItemOutcome::done ? ItemOutcome::failed : request->outcome;
}

// The second request on an item below that the first opened as itself:
// the act, through the record held.
ItemOutcome ActOnHeld(uint32_t code, const ItemBelow& item, FileHandle* held, uint32_t flags,
                      const char* destination = nullptr, bool replace = false, std::string* left = nullptr)
{
    // The held record stays the caller's: it is not closed here, whatever the outcome. The item
    // goes along too, so that the layer acting can check it again.
    Request request(code);
    request.path = item.path;
    request.secondPath = destination;
    request.file = held;
    request.flags = flags;
    request.overwrite = replace ? 1 : 0;
    request.below = &item;
    char text[4096] = "";
    // The text starts empty and lives on this frame, so a layer that writes nothing leaves an
    // empty string.
    if (left) {
        request.outText = text;
        request.outTextSize = int32_t(sizeof text);
    }
    ItemOutcome outcome = ServedBelow(&request);
    // Copied whatever the outcome, unlike other results, because a rename that failed may be the
    // very one with something to tell.
    if (left)
        *left = text;
    return outcome;
}

}  // namespace

namespace File {

bool Open(const char* path, uint32_t flags, FileHandle** file)
{
    Request request(FileOp::Open);
    request.path = path;
    request.flags = flags;
    if (!FileLocal::Serve(&request))
        return false;
    // Written only on success; a caller that tests the handle afterwards must set it to null
    // first.
    if (file)
        *file = request.file;
    return true;
}

bool Close(FileHandle* file) { return FileOnlyRequest(FileOp::Close, file); }

bool ReadAt(FileHandle* file, void* buffer, uint32_t* count, int64_t offset)
{
    return ReadRequest(FileOp::ReadAt, file, buffer, count, offset);
}

bool Read(FileHandle* file, void* buffer, uint32_t* count) { return ReadRequest(FileOp::Read, file, buffer, count, -1); }

bool ReadAtExact(FileHandle* file, void* buffer, uint32_t count, int64_t offset)
{
    // ReadAt counts a short read as success, so the number read is compared too: 4 bytes of a
    // wanted 10 give false, with the buffer perhaps partly filled.
    uint32_t done = count;
    return ReadAt(file, buffer, &done, offset) && done == count;
}

bool Write(FileHandle* file, const void* buffer, uint32_t* count)
{
    Request request(FileOp::Write);
    request.file = file;
    // Reads and writes share one buffer field in the request, so const has to be cast away here.
    request.buffer = const_cast<void*>(buffer);
    request.count = count ? *count : 0;
    // As in Read, -1 stands for the current position.
    request.offset = -1;
    if (!FileLocal::Serve(&request))
        return false;
    if (count)
        *count = request.count;
    return true;
}

// The number written comes back into this function's own copy of count, so a caller that needs it
// must use Write.
bool WriteByValue(FileHandle* file, const void* buffer, uint32_t count) { return Write(file, buffer, &count); }

bool WriteAt(FileHandle* file, const void* buffer, uint32_t* count, int64_t offset)
{
    Request request(FileOp::WriteAt);
    request.file = file;
    request.buffer = const_cast<void*>(buffer);
    request.count = count ? *count : 0;
    request.offset = offset;
    if (!FileLocal::Serve(&request))
        return false;
    if (count)
        *count = request.count;
    return true;
}

bool WriteAtByValue(FileHandle* file, const void* buffer, uint32_t count, int64_t offset)
{
    return WriteAt(file, buffer, &count, offset);
}

bool SetPosition(FileHandle* file, int64_t offset, uint32_t origin)
{
    Request request(FileOp::SetPosition);
    request.file = file;
    request.offset = offset;
    // Tells what the offset is counted from. The resulting position is not handed back;
    // GetPosition asks for it.
    request.origin = origin;
    return FileLocal::Serve(&request);
}

bool GetPosition(FileHandle* file, int64_t* position)
{
    Request request(FileOp::GetPosition);
    request.file = file;
    // Offset 0 from the current position names the position itself, and the answer comes back in
    // the same offset field.
    request.offset = 0;
    request.origin = FileOrigin::Current;
    if (!FileLocal::Serve(&request))
        return false;
    if (position)
        *position = request.offset;
    return true;
}

bool SetSize(FileHandle* file, int64_t offset, uint32_t origin)
{
    Request request(FileOp::SetSize);
    request.file = file;
    // The new size is given as a place in the file, offset plus origin. With the origin at the
    // beginning, as in LayerSetSize, the offset is the size itself.
    request.offset = offset;
    request.origin = origin;
    return FileLocal::Serve(&request);
}

bool Flush(FileHandle* file) { return FileOnlyRequest(FileOp::Flush, file); }

bool GetFileInfo(const char* path, FileInfo* info)
{
    Request request(FileOp::GetFileInfo);
    request.path = path;
    request.getMask = AllFields;
    if (!FileLocal::Serve(&request))
        return false;
    // Read through the info pointer and not from infoRecord, since a layer may have pointed info
    // at a record of its own.
    if (info)
        *info = *request.info;
    return true;
}

bool GetOpenFileInfo(FileHandle* file, FileInfo* info)
{
    Request request(FileOp::GetFileInfo);
    // The file is known by its handle here, and path stays null.
    request.file = file;
    request.getMask = AllFields;
    if (!FileLocal::Serve(&request))
        return false;
    if (info)
        *info = *request.info;
    return true;
}

const FileInfo* GetCachedFileInfo(FileHandle* file)
{
    Request request(FileOp::GetFileInfo);
    request.file = file;
    request.getMask = AllFields;
    // Callers get a readable record in every case, never null, and can go straight to its size or
    // kind.
    if (!FileLocal::Serve(&request) || !request.info)
        return &NoFileInfo;
    // Handed out without a copy, so the layer that serves this must have pointed info at a record
    // that outlives the call; infoRecord ends with this frame.
    return request.info;
}

uint32_t GetFileKind(const char* path)
{
    // A null path is answered here and reaches no layer.
    if (!path)
        return FileKind::Missing;
    Request request(FileOp::GetFileKind);
    request.path = path;
    // A failed request and an absent item look alike to the caller: both give Missing.
    if (!FileLocal::Serve(&request))
        return FileKind::Missing;
    return request.info->kind;
}

bool IsReadOnly(const char* path) { return PathRequest(FileOp::IsReadOnly, path); }
bool IsAbsolutePath(const char* path) { return PathRequest(FileOp::IsAbsolutePath, path); }

uint32_t GetRootLength(const char* path)
{
    Request request(FileOp::GetRootLength);
    request.path = path;
    // The length comes back in the offset field. Since failure gives 0 as well, 0 cannot be told
    // from a root of no length.
    if (!FileLocal::Serve(&request))
        return 0;
    return uint32_t(request.offset);
}

uint64_t GetFreeSpace(const char* path)
{
    Request request(FileOp::GetFreeSpace);
    request.path = path;
    // Failure reads as no free space, so a caller cannot tell a full volume from a request that
    // failed.
    if (!FileLocal::Serve(&request))
        return 0;
    return uint64_t(request.offset);
}

bool MakeAbsolutePath(const char* path, char* buffer)
{
    Request request(FileOp::MakeAbsolutePath);
    request.path = path;
    request.outText = buffer;
    // No size is passed in, so the caller's buffer must have room for PathBufferSize.
    request.outTextSize = PathBufferSize;
    request.reserved1 = 0;
    return FileLocal::Serve(&request);
}

bool GetWorkingDirectory(char* buffer)
{
    // Emptied first, so that a buffer no layer writes to reads as an empty string after a failure.
    if (buffer)
        buffer[0] = '\0';
    Request request(FileOp::GetWorkingDirectory);
    request.outText = buffer;
    request.outTextSize = PathBufferSize;
    return FileLocal::Serve(&request);
}

bool SetWorkingDirectory(const char* path) { return PathRequest(FileOp::SetWorkingDirectory, path); }

bool MakeDirectory(const char* path, bool recursive) { return MakeDirectoryRequest(path, recursive); }
bool MakeDirectoryWith(const char* path, bool recursive) { return MakeDirectoryRequest(path, recursive); }

bool DeleteDirectory(const char* path)
{
    Request request(FileOp::DeleteDirectory);
    request.path = path;
    // Asks for this directory alone. DeleteTree removes the contents by its own walk before it
    // comes here.
    request.recursive = 0;
    return FileLocal::Serve(&request);
}

bool Delete(const char* path) { return PathRequest(FileOp::Delete, path); }

bool Move(const char* source, const char* destination)
{
    // The overwrite field stays 0 from the constructor; Replace sends the same operation with it
    // set to 1.
    Request request(FileOp::Move);
    request.path = source;
    request.secondPath = destination;
    return FileLocal::Serve(&request);
}

namespace {
// The outcome stays failed when a layer above the bottom one refuses.
ItemOutcome BelowRequest(uint32_t code, const ItemBelow& item, FileInfo* info, ItemIdentity* identity)
{
    Request request(code);
    request.path = item.path;
    request.below = &item;
    request.getMask = AllFields;
    ItemOutcome outcome = ServedBelow(&request);
    // Info and identity are written only when the outcome is done; otherwise the caller's objects
    // keep their old contents. Either may be null when only the outcome matters.
    if (outcome == ItemOutcome::done) {
        if (info)
            *info = *request.info;
        if (identity)
            *identity = request.identity;
    }
    return outcome;
}
}  // namespace

ItemOutcome GetItemBelow(const ItemBelow& item, FileInfo* info, ItemIdentity* identity)
{
    return BelowRequest(FileOp::GetFileInfo, item, info, identity);
}

namespace {
// The item opened as itself, then renamed through that record: a layer
// above sees the check and the rename as two requests, and may act between
// them as another program could.
ItemOutcome RenameBelow(const ItemBelow& item, const char* destination, bool replace, std::string* left)
{
    // Cleared before the open, so a rename refused at that first step does not leave an older
    // call's text behind.
    if (left)
        left->clear();
    FileHandle* held = nullptr;
    // OpenBelow hands over a record only with done, so the early return has nothing to close.
    ItemOutcome outcome = FileLocal::OpenBelow(item, FileLocal::OpenToRename, &held);
    if (outcome != ItemOutcome::done)
        return outcome;
    outcome = ActOnHeld(FileOp::Move, item, held, 0, destination, replace, left);
    // Closed whether or not the rename worked; the caller gets the rename's own outcome.
    Close(held);
    return outcome;
}
}  // namespace

ItemOutcome MoveBelow(const ItemBelow& item, const char* destination, std::string* left)
{
    return RenameBelow(item, destination, false, left);
}

ItemOutcome ReplaceBelow(const ItemBelow& item, const char* destination, std::string* left)
{
    return RenameBelow(item, destination, true, left);
}

// One request, unlike a rename: the check of the item and its deletion travel together, so no
// layer above sees a gap between them.
ItemOutcome DeleteBelow(const ItemBelow& item) { return BelowRequest(FileOp::Delete, item, nullptr, nullptr); }

ItemOutcome MakeFolderBelow(const ItemBelow& item, ItemIdentity* identity)
{
    // The identity is that of the folder just made, so the caller can later prove that the same
    // folder is still there.
    return BelowRequest(FileOp::MakeDirectory, item, nullptr, identity);
}

bool Replace(const char* source, const char* destination)
{
    Request request(FileOp::Move);
    request.path = source;
    request.secondPath = destination;
    // Both names are plain paths here, with no base or identity to check them against;
    // ReplaceBelow carries those.
    request.overwrite = 1;
    return FileLocal::Serve(&request);
}

bool SetNormalAttributes(const char* path)
{
    Request request(FileOp::SetFileInfo);
    request.path = path;
    // The mask limits the change to the attributes. The rest of the record is zero and must not be
    // applied to the file. DeleteTree uses this call to clear read-only before it deletes.
    request.setMask = FileSetMask::Attributes;
    request.infoRecord.attributes = FileAttribute::Normal;
    return FileLocal::Serve(&request);
}

bool Enumerate(const char* path, void* userArgument, FileEnumerateCallback callback, bool recursive)
{
    Request request(FileOp::Enumerate);
    request.path = path;
    // Comes back to the callback in each entry's userArgument.
    request.userArgument = userArgument;
    request.callback = callback;
    // Recursion is asked for through flags here, not through the recursive field that
    // MakeDirectory uses.
    request.flags = recursive ? 1 : 0;
    request.reserved2 = 0;
    return FileLocal::Serve(&request);
}

// ---- Explicit-layer calls ----------------------------------------------------

FileHandle* LayerOpen(FileLayer* layer, const char* path, FileHandle* record, uint32_t flags)
{
    // A null layer is a plain failure in all the explicit-layer calls, so a caller need not test
    // for one first.
    if (!layer)
        return nullptr;
    Request request(FileOp::Open);
    request.path = path;
    // The field works both ways: the caller's record goes down in it, and whatever it holds after
    // success is returned.
    request.file = record;
    request.flags = flags;
    if (!FileLocal::Dispatch(layer, &request))
        return nullptr;
    return request.file;
}

bool LayerClose(FileLayer* layer, FileHandle* file)
{
    if (!layer)
        return false;
    Request request(FileOp::Close);
    request.file = file;
    return FileLocal::Dispatch(layer, &request);
}

uint32_t LayerGetFileKind(FileLayer* layer, const char* path)
{
    if (!layer || !path)
        return FileKind::Missing;
    Request request(FileOp::GetFileKind);
    request.path = path;
    if (!FileLocal::Dispatch(layer, &request))
        return FileKind::Missing;
    return request.info->kind;
}

bool LayerGetFileInfo(FileLayer* layer, const char* path, FileInfo* info)
{
    if (!layer)
        return false;
    Request request(FileOp::GetFileInfo);
    request.path = path;
    request.file = nullptr;
    // Nothing is to be changed: the request only reads, and finds the item by path since file is
    // null.
    request.setMask = 0;
    request.getMask = AllFields;
    if (!FileLocal::Dispatch(layer, &request))
        return false;
    if (info)
        *info = *request.info;
    return true;
}

bool LayerReadAt(FileLayer* layer, FileHandle* file, void* buffer, uint32_t* count, int64_t offset)
{
    if (!layer)
        return false;
    Request request(FileOp::ReadAt);
    request.file = file;
    request.buffer = buffer;
    request.count = count ? *count : 0;
    request.offset = offset;
    if (!FileLocal::Dispatch(layer, &request))
        return false;
    // On failure the caller's count keeps the size asked for, so only the return value tells that
    // nothing was read.
    if (count)
        *count = request.count;
    return true;
}

bool LayerReadAtByValue(FileLayer* layer, FileHandle* file, void* buffer, uint32_t count, int64_t offset)
{
    return LayerReadAt(layer, file, buffer, &count, offset);
}

bool LayerWriteAt(FileLayer* layer, FileHandle* file, const void* buffer, uint32_t count, int64_t offset)
{
    if (!layer)
        return false;
    Request request(FileOp::WriteAt);
    request.file = file;
    request.buffer = const_cast<void*>(buffer);
    request.count = count;
    request.offset = offset;
    // A short write counts as failure here: 4 bytes written of 10 give false, although those 4 may
    // already be in the file.
    return FileLocal::Dispatch(layer, &request) && request.count == count;
}

bool LayerSetSize(FileLayer* layer, FileHandle* file, int64_t size)
{
    if (!layer)
        return false;
    Request request(FileOp::SetSize);
    request.file = file;
    request.offset = size;
    request.origin = FileOrigin::Begin;
    return FileLocal::Dispatch(layer, &request);
}

bool LayerFlush(FileLayer* layer, FileHandle* file)
{
    if (!layer)
        return false;
    Request request(FileOp::Flush);
    request.file = file;
    return FileLocal::Dispatch(layer, &request);
}

}  // namespace File

ItemOutcome FileLocal::OpenBelow(const ItemBelow& item, uint32_t flags, FileHandle** file)
{
    Request request(FileOp::Open);
    request.path = item.path;
    request.flags = flags;
    request.below = &item;
    ItemOutcome outcome = ServedBelow(&request);
    // Success needs both the outcome and a record. Done without a record becomes failed, and a
    // record that came with another outcome is closed here, so the caller never owns one after a
    // failure.
    if (outcome != ItemOutcome::done || !request.file) {
        if (request.file)
            File::Close(request.file);
        return outcome == ItemOutcome::done ? ItemOutcome::failed : outcome;
    }
    // The file checked: its data, a request of its own, so that a layer
    // above may act between the check and the data as another program
    // could.
    if (request.file->openFlags & CheckedAttributes) {
        // Sent with the caller's own flags on the record already held, so the data is opened
        // through the item that was checked.
        outcome = ActOnHeld(FileOp::Reopen, item, request.file, flags);
        if (outcome != ItemOutcome::done) {
            // The record from the first open is still held when the second step is refused, and
            // has to be released here.
            File::Close(request.file);
            return outcome;
        }
    }
    *file = request.file;
    return ItemOutcome::done;
}

}  // namespace Vardmoor
