// The layer that talks to the operating system: every operation of the
// layer contract through the wide Win32 file calls, on UTF-16 copies of the
// UTF-8 paths.
#include "System/File/File.h"

#include <sddl.h>

#include <atomic>
#include <cstring>

#include "System/Debug/Debug.h"
#include "System/File/FileLocal.h"
#include "System/Lock/Lock.h"
#include "System/Memory/Memory.h"
#include "System/Module/Using.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Vardmoor {

namespace {

// A lower init_priority is constructed earlier, and objects without one come after all that have
// one. The registration is therefore in place before the ordinary file-scope objects of the
// program are built.
ModuleRegistration g_fileUse __attribute__((init_priority(111)))("Vardmoor::File", nullptr, nullptr, 0);

// The allocator tag of the records this layer makes.
const char ThisFile[] = "Filestack_Win32";

// Paths are handed on with at most this many characters.
constexpr size_t PathLimit = 1023;
// Wide buffers of the working directory and full-path queries.
constexpr int WideLimit = 1024;

// Sets the code alone. FailWithText is the variant that also leaves a readable line, used where
// the operation and path help to explain the failure.
void Fail(uint32_t code) { Debug::SetErrorCode(code); }

// The error code plus a line "<what> - <path>" on the thread's error chain.
void FailWithText(uint32_t code, const char* what, const char* path)
{
    // A text too long for this buffer is cut; it only serves the message, so nothing acts on the
    // cut path.
    char text[String::FormatBufferSize];
    if (path)
        String::Format(text, sizeof text, "%s - %s", what, path);
    else
        String::Copy(text, what, sizeof text);
    Debug::SetErrorCode(code);
    Debug::SetError(text, code, 1);
}

// The path with every '/' turned to '\'. A longer path than the limit is
// refused rather than cut: a cut path names another object. A null path
// gives "".
bool ConvertPath(const char* path, char (&out)[PathLimit + 1])
{
    // The length comes from the original, because the copy below is cut to the buffer. 1023
    // characters plus the terminator just fill it; at 1024 the copy loses its last character and
    // the return value turns false. The buffer is terminated either way, so Open can still put it
    // in its error text.
    size_t length = String::Length(path);
    String::Copy(out, path, sizeof out);
    for (char* c = out; *c; ++c)
        if (*c == '/')
            *c = '\\';
    return length <= PathLimit;
}

// The same with no length limit, in a block the caller frees.
char* ConvertPathAnyLength(const char* path)
{
    // A null path becomes an empty string, so the loop and the callers always have a block to walk
    // and to free.
    char* copy = String::Duplicate(path ? path : "", ThisFile, __LINE__);
    for (char* c = copy; *c; ++c)
        if (*c == '/')
            *c = '\\';
    return copy;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Both values count as no handle: zero is what a zero-filled record holds, INVALID_HANDLE_VALUE is
// what a failed CreateFileW or a failed Adopt leaves behind.
bool ValidHandle(const FileHandle* file) { return file && file->handle != INVALID_HANDLE_VALUE && file->handle; }

// Normal means something else here than in Win32: whatever is not a directory gets it, even beside
// other bits. A read-only file with the archive bit comes out as ReadOnly, Archive and Normal,
// while a directory gets Normal only if the system reports it.
uint32_t AttributesFromWin32(DWORD win32)
{
    uint32_t attributes = 0;
    if (win32 & FILE_ATTRIBUTE_READONLY) attributes |= FileAttribute::ReadOnly;
    if (win32 & FILE_ATTRIBUTE_HIDDEN) attributes |= FileAttribute::Hidden;
    if (win32 & FILE_ATTRIBUTE_SYSTEM) attributes |= FileAttribute::System;
    if (win32 & FILE_ATTRIBUTE_ARCHIVE) attributes |= FileAttribute::Archive;
    if (win32 & FILE_ATTRIBUTE_TEMPORARY) attributes |= FileAttribute::Temporary;
    if (win32 & FILE_ATTRIBUTE_REPARSE_POINT) attributes |= FileAttribute::ReparsePoint;
    if (win32 & FILE_ATTRIBUTE_DIRECTORY) {
        attributes |= FileAttribute::Directory;
        if (win32 & FILE_ATTRIBUTE_NORMAL)
            attributes |= FileAttribute::Normal;
    } else {
        attributes |= FileAttribute::Normal;
    }
    return attributes;
}

// The way back for SetFileInfo. ReparsePoint is not carried over, since setting attributes cannot
// turn a file into a reparse point. ReadOnly with Normal, as AttributesFromWin32 yields for a
// read-only file, becomes FILE_ATTRIBUTE_READONLY alone.
DWORD AttributesToWin32(uint32_t attributes)
{
    DWORD win32 = 0;
    if (attributes & FileAttribute::ReadOnly) win32 |= FILE_ATTRIBUTE_READONLY;
    if (attributes & FileAttribute::Hidden) win32 |= FILE_ATTRIBUTE_HIDDEN;
    if (attributes & FileAttribute::System) win32 |= FILE_ATTRIBUTE_SYSTEM;
    if (attributes & FileAttribute::Archive) win32 |= FILE_ATTRIBUTE_ARCHIVE;
    if (attributes & FileAttribute::Temporary) win32 |= FILE_ATTRIBUTE_TEMPORARY;
    if (attributes & FileAttribute::Directory) win32 |= FILE_ATTRIBUTE_DIRECTORY;
    // The system takes "normal" only on its own.
    if ((attributes & FileAttribute::Normal) && win32 == 0)
        win32 = FILE_ATTRIBUTE_NORMAL;
    return win32;
}

// The low half is unsigned, so it widens without sign extension: high 1 and low 0x40000000 give
// 0x140000000, or 5 GiB.
int64_t ToInt64(DWORD high, DWORD low) { return int64_t((uint64_t(high) << 32) | low); }

}  // namespace

// Leaves info->name alone, so each caller sets it: the handle route points it at the handle's
// path, the path route clears it.
void FileLocal::FillInfo(FileInfo* info, const WIN32_FILE_ATTRIBUTE_DATA& data)
{
    info->size = ToInt64(data.nFileSizeHigh, data.nFileSizeLow);
    info->creationTime = Time::FromFileTime(data.ftCreationTime);
    info->lastWriteTime = Time::FromFileTime(data.ftLastWriteTime);
    info->lastAccessTime = Time::FromFileTime(data.ftLastAccessTime);
    info->attributes = AttributesFromWin32(data.dwFileAttributes);
    // Derived from the translated bits, not from the Win32 ones, so it is 1 for every
    // non-directory.
    info->normal = (info->attributes & FileAttribute::Normal) ? 1 : 0;
    info->kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::Regular;
}

// Works out the CreateFileW arguments for Open and Reopen. With no creation flag the file is
// opened if it exists and created if not. Without share flags the share mode is 0, and further
// opens are refused until the handle closes. Append has no counterpart here; Adopt carries it out
// by moving the position.
FileLocal::OpenArguments FileLocal::MapOpenFlags(uint32_t open)
{
    // A name that has become a pipe's serves the program no more than its
    // identity, never its rights.
    OpenArguments a = {0, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION};
    if (open & FileOpen::Read) a.access |= GENERIC_READ;
    if (open & FileOpen::Write) a.access |= GENERIC_WRITE;
    if (open & FileOpen::ShareRead) a.share |= FILE_SHARE_READ;
    if (open & FileOpen::ShareWrite) a.share |= FILE_SHARE_WRITE;
    if (open & FileOpen::Unbuffered) a.flags |= FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH;
    if (open & FileOpen::Temporary) a.flags |= FILE_ATTRIBUTE_TEMPORARY;
    // The first match wins. CreateNew comes before Truncate because Copy passes both when it must
    // not overwrite, and an existing destination then has to fail. Truncate maps to CREATE_ALWAYS,
    // so it also creates a missing file, and it outranks MustExist.
    if (open & FileOpen::CreateNew)
        a.disposition = CREATE_NEW;
    else if (open & (FileOpen::Create | FileOpen::Truncate))
        a.disposition = CREATE_ALWAYS;
    else if (open & FileOpen::MustExist)
        a.disposition = OPEN_EXISTING;
    return a;
}

void FileLocal::FailOpen(const char* path) { FailWithText(ErrorCode::OpenCreateClose, "Win32 Open", path); }

namespace {

using FileLocal::FillInfo;

// Lets a caller leave info null: the answer then goes into the record inside the request and lives
// only as long as the request does.
FileInfo* RequestInfo(FileRequest* request)
{
    if (!request->info)
        request->info = &request->infoRecord;
    return request->info;
}

// ---- Open files ------------------------------------------------------------------

HANDLE CreateWithFlags(const char* path, uint32_t open)
{
    FileLocal::OpenArguments a = FileLocal::MapOpenFlags(open);
    WideString wide(path);
    // The null security attributes give the file the default descriptor and a handle that child
    // processes do not inherit.
    return CreateFileW(wide, a.access, a.share, nullptr, a.disposition, a.flags, nullptr);
}

// Vista and later answer a handle's times and attributes from the handle;
// under Wine that is a call on the open file, where the path's own costs a
// lookup of the name (and GetFileInformationByHandle asks the mount manager,
// about 0.3 ms).
using HandleInfoCall = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

// Fills the attributes and the three times but not the size fields; RefreshInfo takes the size
// from the handle itself. Returns false when the system lacks the call or the call fails, and the
// caller then asks by path.
bool BasicInfoFromHandle(HANDLE handle, WIN32_FILE_ATTRIBUTE_DATA* data)
{
    auto call = reinterpret_cast<HandleInfoCall>(
        FileLocal::FindOptionalCall(FileLocal::OptionalCall::GetFileInformationByHandleEx));
    FILE_BASIC_INFO basic;
    if (!call || !call(handle, FileBasicInfo, &basic, sizeof basic))
        return false;
    // Both forms count the same units, so the 64-bit value is only split into its low and high
    // halves.
    auto time = [](const LARGE_INTEGER& value) {
        return FILETIME{DWORD(value.QuadPart), DWORD(uint64_t(value.QuadPart) >> 32)};
    };
    data->dwFileAttributes = basic.FileAttributes;
    data->ftCreationTime = time(basic.CreationTime);
    data->ftLastAccessTime = time(basic.LastAccessTime);
    data->ftLastWriteTime = time(basic.LastWriteTime);
    return true;
}

// Whether the info holds: told by this call, since a write through the
// handle on another thread may clear the flag again at any time.
bool RefreshInfo(FileHandle* file)
{
    if (file->infoValid)
        return true;
    DWORD high = 0;
    // 0xFFFFFFFF is also the proper low half of some sizes, such as a file of 4,294,967,295 bytes.
    // Only a last error that was cleared beforehand tells that size from a failure.
    SetLastError(0);
    DWORD low = GetFileSize(file->handle, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    // The handle is asked first and the path only as a fallback. If both fail, the times and
    // attributes stay as they were, yet the info still counts as valid because the size is known.
    bool found = BasicInfoFromHandle(file->handle, &data) ||
                 GetFileAttributesExW(WideString(file->path), GetFileExInfoStandard, &data);
    if (found)
        FillInfo(&file->info, data);
    // The handle's size is newer than the directory entry's.
    file->info.size = ToInt64(high, low);
    file->info.name = file->path;
    file->infoValid = 1;
    return true;
}

// The record of a handle just opened for the request's path and flags.
bool Adopt(FileRequest* request, HANDLE handle, const char* path, uint32_t flags)
{
    // A caller may bring its own record, which must already have its path set, as only a record
    // allocated here gets one. On failure a record made here is freed and request->file stays
    // null; a caller's record stays with the caller and holds INVALID_HANDLE_VALUE.
    FileHandle* file = request->file;
    bool allocated = !file;
    if (allocated) {
        size_t length = String::Length(path);
        // Record and path share one block, the path starting right behind the struct. One
        // Memory::Free thus releases both, and file->path must never be freed by itself.
        file = static_cast<FileHandle*>(Memory::Allocate(uint32_t(sizeof(FileHandle) + length + 1),
                                                         MemoryFlags::ZeroFill, ThisFile, 1061, nullptr));
        file->path = reinterpret_cast<char*>(file + 1);
        String::Copy(file->path, path, length + 1);
    }
    file->handle = handle;
    file->openFlags = flags;
    // Has to be cleared before RefreshInfo, which would otherwise return at once with what a
    // reused record knew about its former handle.
    file->infoValid = 0;
    file->info.name = file->path;
    // A failed query does not fail the open. It only decides how Append finds the end: at the
    // known size, or by a seek relative to the end.
    bool known = RefreshInfo(file);
    if (flags & FileOpen::Append) {
        // Through the top, so a layer above sees the move. A file left at 0
        // would have its data overwritten, so a failed move fails the open.
        bool moved = known ? File::SetPosition(file, file->info.size, FileOrigin::Begin)
                                     : File::SetPosition(file, 0, FileOrigin::End);
        if (!moved) {
            CloseHandle(handle);
            file->handle = INVALID_HANDLE_VALUE;
            if (allocated)
                Memory::Free(file, 0, ThisFile, 448, nullptr);
            FailWithText(ErrorCode::OpenCreateClose, "Win32 Open", path);
            return false;
        }
    }
    request->file = file;
    return true;
}

// On success request->file holds the new record, which the caller releases through Close. The
// flags are kept in that record, since Reopen builds on them.
bool Open(FileLayer*, FileRequest* request)
{
    if (request->below)
        return FileLocal::ServeBelow(request);
    char path[PathLimit + 1];
    if (!ConvertPath(request->path, path)) {
        // The path in this message is the cut copy, as the conversion has just refused the full
        // one.
        FailWithText(ErrorCode::OpenCreateClose, "Win32 Open", path);
        return false;
    }
    HANDLE handle = CreateWithFlags(path, request->flags);
    if (handle == INVALID_HANDLE_VALUE) {
        FailWithText(ErrorCode::OpenCreateClose, "Win32 Open", path);
        return false;
    }
    return Adopt(request, handle, path, request->flags);
}

// Ends the record's life, and its path and info go with it, including an info pointer handed out
// by GetFileInfo. The record is freed even when its handle is invalid, so a file whose Reopen
// failed still has to be closed.
bool Close(FileLayer*, FileRequest* request)
{
    FileHandle* file = request->file;
    if (!file) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    if (ValidHandle(file))
        CloseHandle(file->handle);
    Memory::Free(file, 0, ThisFile, 448, nullptr);
    return true;
}

// Swaps the system handle inside the same record, so pointers to the FileHandle stay good. The new
// handle starts at position 0, and its info is read afresh at the next query.
bool Reopen(FileLayer*, FileRequest* request)
{
    if (request->below)
        return FileLocal::ServeBelow(request);
    FileHandle* file = request->file;
    if (!file) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    // Request flags are added to the old ones and take none away, with one exception: Unbuffered
    // lasts only if this request asks for it again. A file opened with Read and Unbuffered and
    // reopened with Write ends up with Read and Write.
    uint32_t flags = (file->openFlags & ~FileOpen::Unbuffered) | request->flags;
    file->openFlags = flags;
    // The old handle goes first, because a file opened without sharing would refuse a second
    // handle while the first is open. If the new open then fails, the record is left without a
    // usable handle.
    if (ValidHandle(file))
        CloseHandle(file->handle);
    file->infoValid = 0;
    // The file is reopened as it stands: creating or truncating it again
    // would throw away what was written through the first handle.
    uint32_t disposition = FileOpen::Create | FileOpen::Truncate | FileOpen::CreateNew;
    // Only the call loses the creation flags; file->openFlags keeps them. MustExist is added
    // because without it the disposition would be OPEN_ALWAYS, which makes an empty file where the
    // old one has vanished.
    file->handle = CreateWithFlags(file->path, (flags & ~disposition) | FileOpen::MustExist);
    if (file->handle == INVALID_HANDLE_VALUE) {
        FailWithText(ErrorCode::OpenCreateClose, "Win32 Close", nullptr);
        return false;
    }
    return true;
}

// ---- Reading and writing ------------------------------------------------------------

// count in: bytes asked for; out: bytes done, also on failure.
bool Transfer(FileHandle* file, void* buffer, uint32_t* count, OVERLAPPED* position, bool write)
{
    // A null buffer is accepted only with a count of 0. Such an empty transfer succeeds below
    // without a system call and leaves the cached info valid.
    if (!ValidHandle(file) || (!buffer && *count)) {
        *count = 0;
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    if (*count == 0)
        return true;
    // Stays 0 if the system call fails before moving anything, so the count handed back never
    // keeps the number asked for.
    DWORD done = 0;
    BOOL ok;
    if (write) {
        // The next info query reads size and times again.
        file->infoValid = 0;
        ok = WriteFile(file->handle, buffer, *count, &done, position);
    } else {
        ok = ReadFile(file->handle, buffer, *count, &done, position);
    }
    *count = done;
    // Success does not mean a full count: a read that meets the end of the file returns fewer
    // bytes, or 0, and still gives true. Callers have to look at the count, as Copy does.
    if (ok)
        return true;
    // A positioned read at or past the end: the same as a plain read there.
    if (!write && position && GetLastError() == ERROR_HANDLE_EOF) {
        *count = 0;
        return true;
    }
    FailWithText(write ? ErrorCode::Write : ErrorCode::Read, write ? "Win32 Write" : "Win32 Read", file->path);
    return false;
}

// Works at the handle's current position and takes none of the position locks. A thread that mixes
// it with positional calls on the same handle has to expect the position to have moved.
bool Read(FileLayer*, FileRequest* request)
{
    return Transfer(request->file, request->buffer, &request->count, nullptr, false);
}

bool Write(FileLayer*, FileRequest* request)
{
    return Transfer(request->file, request->buffer, &request->count, nullptr, true);
}

// Moves the handle's pointer by a signed 64-bit distance and reports the new position if result is
// given. A move of 0 from FILE_CURRENT is how GetPosition and SetSize read the position.
bool MovePointer(HANDLE handle, int64_t offset, DWORD method, int64_t* result)
{
    // SetFilePointer takes the distance in two halves and returns the new high half through the
    // same variable. An offset of 5 GiB goes in as high 1 and low 0x40000000; -1 goes in as two
    // halves with all bits set.
    LONG high = LONG(uint64_t(offset) >> 32);
    // 0xFFFFFFFF is also a valid low part: only the last error tells.
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(handle, LONG(DWORD(uint64_t(offset))), &high, method);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return false;
    if (result)
        *result = ToInt64(DWORD(high), low);
    return true;
}

// The positional pair, chosen once per process.
constinit OnceFlag g_positionalChosen;
// False means a lock for each handle slot with MovePointer; true means g_seekLock with a seek
// through the whole stack. Positional reads it on each call.
constinit std::atomic<bool> g_seekRoute{false};
constinit std::atomic<bool> g_seekForced{false};
Lock g_seekLock;  // Windows 9x and NT 4: one lock over every seek and transfer
// Later systems: a seek and a plain transfer under a lock of the handle's
// own (one of these, by the handle's value), so threads sharing a handle
// never move its position under each other. Under Wine an OVERLAPPED
// position costs a round trip to the server (about 16 us a call), a seek
// does not.
constexpr size_t HandleLockCount = 64;
Lock g_handleLocks[HandleLockCount];

// Windows handle values are multiples of four, so the two low bits are dropped to spread them over
// all slots. Handles 0x4 and 0x104 both land in slot 1 (1 and 65 modulo 64); sharing a slot only
// makes them wait for each other.
Lock& HandleLock(HANDLE handle) { return g_handleLocks[(uintptr_t(handle) >> 2) % HandleLockCount]; }

// Runs once, through RunOnce, before any positional transfer. Besides choosing the route it
// initializes all the locks, whichever route is chosen, as UseSeekPositionalIO may change the
// route afterwards.
void ChoosePositional(void*)
{
    // Stays true when the version query fails, so an unknown system gets the route with the single
    // lock. Major version 4 covers Windows 9x and NT 4; Windows 2000 reports 5.
    bool seek = true;
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (GetVersionExA(&version) && version.dwMajorVersion > 4)
        seek = false;
#pragma GCC diagnostic pop
    g_seekLock.Initialize();
    for (Lock& lock : g_handleLocks)
        lock.Initialize();
    if (!g_seekForced.load())
        g_seekRoute.store(seek);
}

// Serves ReadAt and WriteAt. On the seek routes the offset becomes the handle's real position, and
// the transfer leaves it behind the last byte moved; nothing puts the earlier position back.
bool Positional(FileRequest* request, bool write)
{
    RunOnce(g_positionalChosen, ChoosePositional, nullptr);
    FileHandle* file = request->file;
    // Refused before either route is taken, and the count is set to 0 so that the caller does not
    // take the request for partly done.
    if (request->offset < 0) {
        request->count = 0;
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    if (!g_seekRoute.load()) {
        if (ValidHandle(file)) {
            // The lock has to cover the seek and the transfer together: with a gap between them,
            // another positional call on the handle could move the position, and the bytes would
            // go to or come from the wrong place.
            LockHolder hold(HandleLock(file->handle));
            if (MovePointer(file->handle, request->offset, FILE_BEGIN, nullptr))
                return Transfer(file, request->buffer, &request->count, nullptr, write);
        }
        // A handle that cannot seek still takes a position of its own.
        OVERLAPPED position = {};
        position.Offset = DWORD(uint64_t(request->offset));
        position.OffsetHigh = DWORD(uint64_t(request->offset) >> 32);
        return Transfer(file, request->buffer, &request->count, &position, write);
    }
    LockHolder hold(g_seekLock);
    // This route seeks through the top of the stack, so layers above see the move, whereas the
    // handle route calls MovePointer directly.
    if (!File::SetPosition(file, request->offset, FileOrigin::Begin)) {
        request->count = 0;
        Fail(ErrorCode::NotSupported);
        return false;
    }
    return Transfer(file, request->buffer, &request->count, nullptr, write);
}

bool ReadAt(FileLayer*, FileRequest* request) { return Positional(request, false); }
bool WriteAt(FileLayer*, FileRequest* request) { return Positional(request, true); }

bool Flush(FileLayer*, FileRequest* request)
{
    if (!ValidHandle(request->file)) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    return FlushFileBuffers(request->file->handle) != 0;
}

bool GetPosition(FileLayer*, FileRequest* request)
{
    // The position comes back in request->offset, the field that also carries offsets into the
    // layer.
    if (!ValidHandle(request->file) || !MovePointer(request->file->handle, 0, FILE_CURRENT, &request->offset)) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    return true;
}

// Any origin other than Begin and Current counts as the end of the file.
DWORD MoveMethod(uint32_t origin)
{
    return origin == FileOrigin::Begin ? FILE_BEGIN : origin == FileOrigin::Current ? FILE_CURRENT : FILE_END;
}

bool SetPosition(FileLayer*, FileRequest* request)
{
    if (!ValidHandle(request->file)) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    return MovePointer(request->file->handle, request->offset, MoveMethod(request->origin), nullptr);
}

// The new size is the position that offset and origin lead to, so a size can also be given
// relative to the current position or the end. SetEndOfFile then cuts or extends the file there.
bool SetSize(FileLayer*, FileRequest* request)
{
    FileHandle* file = request->file;
    int64_t saved = 0;
    if (!ValidHandle(file) || !MovePointer(file->handle, 0, FILE_CURRENT, &saved) ||
        !MovePointer(file->handle, request->offset, MoveMethod(request->origin), nullptr)) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    bool ok = SetEndOfFile(file->handle) != 0;
    // Cleared even if the call failed, which costs no more than one fresh query.
    file->infoValid = 0;
    // Puts the caller's position back, even when it now lies past the end: at position 300,
    // cutting the file to 100 bytes leaves the position at 300.
    MovePointer(file->handle, saved, FILE_BEGIN, nullptr);
    return ok;
}

// ---- Path queries ----------------------------------------------------------------------

bool SetWorkingDirectory(FileLayer*, FileRequest* request)
{
    if (!request->path) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    // The working directory belongs to the whole process, so the change reaches the relative paths
    // of every thread, including what MakeAbsolutePath and a GetFreeSpace without a directory part
    // answer.
    WideString wide(request->path);
    return SetCurrentDirectoryW(wide) != 0;
}

// Fills its place in the operation table, which is indexed by slot; dropping the entry would shift
// every operation after it.
bool Reserved(FileLayer*, FileRequest*)
{
    Fail(ErrorCode::NotSupported);
    return false;
}

// UTF-16 to UTF-8 into a caller buffer; false when it does not fit whole.
bool ToUTF8(char* out, int size, const wchar_t* text)
{
    // The -1 says that the text ends at its terminator. On failure the output becomes an empty
    // string instead of a part, which needs a buffer of at least one byte.
    if (String::ConvertUTF16ToUTF8(out, size, text, -1) != 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool GetWorkingDirectory(FileLayer*, FileRequest* request)
{
    if (!request->outText || request->outTextSize <= 0) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    request->outText[0] = '\0';
    wchar_t wide[WideLimit];
    DWORD length = GetCurrentDirectoryW(WideLimit, wide);
    // On success the length leaves out the terminator, so 1023 is the most that fits. For a longer
    // directory the call returns the size it would need, which the second test catches.
    if (length == 0 || length >= DWORD(WideLimit) || !ToUTF8(request->outText, request->outTextSize, wide)) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    return true;
}

// Always returns true; the answer is in info->kind. A null path, a path over the limit and a name
// that cannot be queried all read as Missing, with no error code set.
bool GetFileKind(FileLayer*, FileRequest* request)
{
    FileInfo* info = RequestInfo(request);
    char path[PathLimit + 1];
    info->kind = FileKind::Missing;
    if (!request->path || !ConvertPath(request->path, path))
        return true;
    WideString wide(path);
    DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES)
        info->kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::Regular;
    return true;
}

bool GetFileInfo(FileLayer*, FileRequest* request)
{
    if (request->below)
        return FileLocal::ServeBelow(request);
    // A path takes precedence over a handle. This route asks the system each time and keeps
    // nothing, while the handle route below may answer from the cached info.
    if (request->path) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        WideString wide(request->path);
        if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) {
            Fail(ErrorCode::InvalidArgument);
            return false;
        }
        FileInfo* info = RequestInfo(request);
        FillInfo(info, data);
        info->name = nullptr;
        return true;
    }
    FileHandle* file = request->file;
    if (!file) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    // Without a usable handle, info that was read earlier still counts as long as its flag is set.
    bool valid = ValidHandle(file) ? RefreshInfo(file) : file->infoValid != 0;
    // Points into the file's own record rather than at a copy: later refreshes change what the
    // caller sees, and Close ends it.
    request->info = &file->info;
    if (!file->info.name)
        file->info.name = file->path;
    if (!valid)
        Fail(ErrorCode::InvalidArgument);
    return valid;
}

bool GetFreeSpace(FileLayer*, FileRequest* request)
{
    const char* path = request->path;
    if (!path || !*path) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    // The volume is looked up through the directory part, so the file itself need not exist. For
    // "C:\data\x.bin" the last separator is at index 7, and the 8 characters "C:\data\" are kept.
    const char* last = String::FindLastSeparator(path, size_t(-1));
    size_t length = last ? size_t(last - path) + 1 : 0;
    if (length > 259) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    char directory[260];
    String::Copy(directory, path, length + 1);
    WideString wide(directory);
    wchar_t shortForm[260];
    DWORD shortLength = length ? GetShortPathNameW(wide, shortForm, 260) : 0;
    // No directory part: the volume of the working directory.
    const wchar_t* asked = length == 0 ? nullptr : (shortLength && shortLength < 260) ? shortForm : wide.Get();
    ULARGE_INTEGER available, total, free;
    if (!GetDiskFreeSpaceExW(asked, &available, &total, &free)) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    // Reports what the calling user may still write, which under a disk quota can be less than the
    // volume's total free space.
    request->offset = int64_t(available.QuadPart);
    return true;
}

// The length goes into request->offset, with 0 for a relative, empty or null path. "C:\x" gives 3
// and "C:x" gives 2. For "\\server\share\x" the separator after the share is at index 14, giving
// 15; "\\server\share" has 14 characters and also gives 15. That can exceed the string, so
// MakeDirectory clamps it.
bool GetRootLength(FileLayer*, FileRequest* request)
{
    request->offset = 0;
    const char* path = request->path;
    if (!path || !*path)
        return true;
    size_t length = String::Length(path);
    if (IsLetter(path[0]) && path[1] == ':') {
        request->offset = IsSeparator(path[2]) ? 3 : 2;
    } else if (IsSeparator(path[0]) && IsSeparator(path[1])) {
        // Up to and including the separator after the share name; without
        // one, the length counting the terminator.
        const char* server = path + 2;
        const char* end = server;
        while (*end && !IsSeparator(*end))
            ++end;
        if (*end) {
            const char* share = end + 1;
            end = share;
            while (*end && !IsSeparator(*end))
                ++end;
        }
        request->offset = *end ? int64_t(end - path) + 1 : int64_t(length) + 1;
    }
    return true;
}

// Something must follow the root: "C:\x" passes, but "C:\", "C:x" and "\x" do not. A no also sets
// InvalidArgument, so the error code does not tell a relative path from a null one.
bool IsAbsolutePath(FileLayer*, FileRequest* request)
{
    const char* p = request->path;
    if (p && IsSeparator(p[0]) && IsSeparator(p[1]) && p[2])
        return true;
    if (p && IsLetter(p[0]) && p[1] == ':' && IsSeparator(p[2]) && p[3])
        return true;
    Fail(ErrorCode::InvalidArgument);
    return false;
}

// False has two meanings, writable or not found; only the second sets an error code.
bool IsReadOnly(FileLayer*, FileRequest* request)
{
    WideString wide(request->path);
    DWORD attributes = request->path ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool MakeAbsolutePath(FileLayer*, FileRequest* request)
{
    char* out = request->outText;
    int size = request->outTextSize;
    if (!request->path || !out || size <= 0) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    out[0] = '\0';
    wchar_t full[WideLimit];
    WideString wide(request->path);
    if (!_wfullpath(full, wide, WideLimit) || !ToUTF8(out, size, full)) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    // Results use forward slashes, whatever the request used. This has to come before the code
    // below, which looks only for '/'.
    for (char* c = out; *c; ++c)
        if (*c == '\\')
            *c = '/';
    // A path given with a trailing slash gets exactly one back: surplus ones are removed, a
    // missing one is added. Adding needs room for the slash and the terminator, so 9 characters in
    // a buffer of 10 fail with an empty result (9 + 2 > 10).
    size_t length = String::Length(request->path);
    if (length && request->path[length - 1] == '/') {
        size_t end = String::Length(out);
        while (end > 1 && out[end - 1] == '/' && out[end - 2] == '/')
            out[--end] = '\0';
        if (end == 0 || out[end - 1] != '/') {
            if (end + 2 > size_t(size)) {
                out[0] = '\0';
                Fail(ErrorCode::InvalidArgument);
                return false;
            }
            out[end] = '/';
            out[end + 1] = '\0';
        }
    }
    return true;
}

// ---- Changing the file system ---------------------------------------------------

bool IsExistingDirectory(const wchar_t* path)
{
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The everyone-full-access descriptor, when the system has the call
// (Windows 2000 and later); otherwise none.
PSECURITY_DESCRIPTOR OpenAccessDescriptor()
{
    // The OICI flags make files and directories created inside inherit the entry. The block
    // belongs to the caller, and MakeDirectory releases it with LocalFree.
    return File::MakeSecurityDescriptor(L"D:(A;OICI;GA;;;WD)");
}

// One directory; an existing one counts as made. ERROR_ALREADY_EXISTS and
// ERROR_ACCESS_DENIED (a drive root) only say that something holds the name,
// so a directory must be seen there.
bool CreateOne(const char* path, SECURITY_ATTRIBUTES* security)
{
    WideString wide(path);
    if (CreateDirectoryW(wide, security))
        return true;
    // Read before any other system call, since IsExistingDirectory below may overwrite the last
    // error.
    DWORD error = GetLastError();
    return (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) && IsExistingDirectory(wide);
}

// The first length characters of the path; a prefix of 260 characters or
// more fails.
bool CreatePrefix(char* path, size_t length, SECURITY_ATTRIBUTES* security)
{
    if (length >= 260)
        return false;
    // The path is ended in place and mended afterwards instead of being copied. The buffer must
    // therefore be writable; at full length the character swapped is the terminator itself.
    char saved = path[length];
    path[length] = '\0';
    bool ok = CreateOne(path, security);
    path[length] = saved;
    return ok;
}

bool MakeDirectory(FileLayer*, FileRequest* request)
{
    if (request->below)
        return FileLocal::ServeBelow(request);
    if (!request->path) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    char* path = ConvertPathAnyLength(request->path);
    SECURITY_ATTRIBUTES security = {sizeof security, nullptr, FALSE};
    if (request->openAccess)
        security.lpSecurityDescriptor = OpenAccessDescriptor();
    // Without a descriptor the attributes are left out altogether, and the directory gets the
    // default security.
    SECURITY_ATTRIBUTES* attributes = security.lpSecurityDescriptor ? &security : nullptr;

    bool result = true;
    // The plain form makes one directory and needs its parent to exist. The recursive form walks
    // down from the root: "a\b\c" makes "a\", then "a\b\", then "a\b\c", and stops at the first
    // failure. Directories made by then stay.
    if (!request->recursive) {
        result = CreateOne(path, attributes);
    } else if (*path) {
        size_t length = String::Length(path);
        // A network path starts after its share: "\\server\" is no directory.
        size_t start = 0;
        if (path[0] == '\\' && path[1] == '\\') {
            // GetRootLength may count the terminator, so for "\\server\share" it returns 15 where
            // the length is 14. Unclamped, start would lie past the end of the string.
            start = File::GetRootLength(path);
            if (start > length)
                start = length;
        }
        // Each prefix that ends with a separator (separator included), then
        // the whole path.
        bool tried = false;
        for (size_t i = start; i < length && result; ++i) {
            if (path[i] == '\\') {
                result = CreatePrefix(path, i + 1, attributes);
                tried = true;
            }
        }
        if (result && start < length && path[length - 1] != '\\') {
            result = CreatePrefix(path, length, attributes);
            tried = true;
        }
        // Nothing was left to create, as with a bare share, so the result is whether that
        // directory is there.
        if (!tried) {
            WideString wide(path);
            result = IsExistingDirectory(wide);
        }
        if (!result)
            Fail(ErrorCode::InvalidArgument);
    }
    // The conversion call allocates the descriptor with LocalAlloc, hence LocalFree and not the
    // engine's allocator.
    if (security.lpSecurityDescriptor)
        LocalFree(security.lpSecurityDescriptor);
    Memory::Free(path, 0, ThisFile, __LINE__, nullptr);
    return result;
}

bool DeleteDirectory(FileLayer*, FileRequest* request)
{
    // Emptying a tree is left to File::DeleteTree. RemoveDirectoryW below removes only an empty
    // directory.
    if (request->recursive)
        return File::DeleteTree(request->path, false);
    if (!request->path) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    char* path = ConvertPathAnyLength(request->path);
    WideString wide(path);
    bool ok = RemoveDirectoryW(wide) != 0;
    Memory::Free(path, 0, ThisFile, __LINE__, nullptr);
    return ok;
}

bool Delete(FileLayer*, FileRequest* request)
{
    if (request->below)
        return FileLocal::ServeBelow(request);
    char path[PathLimit + 1];
    // An overlong path is refused here, because its cut form could name another file, and that one
    // would be deleted.
    if (!request->path || !ConvertPath(request->path, path))
        return false;
    WideString wide(path);
    return DeleteFileW(wide) != 0;
}

bool Move(FileLayer*, FileRequest* request)
{
    if (request->below)
        return FileLocal::ServeBelow(request);
    char source[PathLimit + 1], destination[PathLimit + 1];
    if (!request->path || !request->secondPath) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    if (!ConvertPath(request->path, source) || !ConvertPath(request->secondPath, destination))
        return false;
    WideString wideSource(source), wideDestination(destination);
    // Without overwrite, MoveFileW fails if the destination exists. With it, the move has to stay
    // on one volume, since MOVEFILE_COPY_ALLOWED is not passed.
    if (request->overwrite)
        return MoveFileExW(wideSource, wideDestination, MOVEFILE_REPLACE_EXISTING) != 0;
    return MoveFileW(wideSource, wideDestination) != 0;
}

// Handles each bit of setMask and clears it once done, so the bits left tell what was not applied,
// and an unknown bit makes the result false. The write time needs an open file, the attributes
// need a path. The time goes first and stays changed if the attributes then fail.
bool SetFileInfo(FileLayer*, FileRequest* request)
{
    FileInfo* info = RequestInfo(request);
    if (request->setMask & FileSetMask::LastWriteTime) {
        FileHandle* file = request->file;
        FILETIME time = Time::ToFileTime(info->lastWriteTime);
        if (!ValidHandle(file) || !SetFileTime(file->handle, nullptr, nullptr, &time)) {
            Fail(ErrorCode::InvalidArgument);
            return false;
        }
        // Keeps the cached info in step, so the flag need not be cleared and no new query is
        // needed.
        file->info.lastWriteTime = info->lastWriteTime;
        request->setMask &= ~FileSetMask::LastWriteTime;
    }
    if (request->setMask & FileSetMask::Attributes) {
        WideString wide(request->path);
        if (!request->path || !SetFileAttributesW(wide, AttributesToWin32(info->attributes))) {
            Fail(ErrorCode::InvalidArgument);
            return false;
        }
        request->setMask &= ~FileSetMask::Attributes;
    }
    return request->setMask == 0;
}

// Composed from the stack's own entry points, so the layers above see every
// part of it.
bool Copy(FileLayer*, FileRequest* request)
{
    char source[PathLimit + 1], destination[PathLimit + 1];
    bool sourceOk = request->path && ConvertPath(request->path, source);
    // The destination is checked before the source is opened, so a bad destination path is
    // reported as OpenCreateClose even when the source is bad too.
    if (!request->secondPath || !ConvertPath(request->secondPath, destination)) {
        Fail(ErrorCode::OpenCreateClose);
        return false;
    }
    FileHandle* in = nullptr;
    if (!sourceOk || !File::Open(source, FileOpen::Read | FileOpen::ShareRead | FileOpen::MustExist, &in)) {
        Fail(ErrorCode::CopySource);
        return false;
    }
    FileHandle* out = nullptr;
    // Truncate alone replaces an existing file; CreateNew beside it makes the open fail instead,
    // which leaves that file untouched.
    uint32_t flags = request->overwrite ? (FileOpen::Write | FileOpen::Truncate)
                                        : (FileOpen::Write | FileOpen::Truncate | FileOpen::CreateNew);
    if (!File::Open(destination, flags, &out)) {
        File::Close(in);
        Fail(ErrorCode::OpenCreateClose);
        return false;
    }
    constexpr int64_t Chunk = 0xA00000;  // 10 MiB
    int64_t size = File::GetCachedFileInfo(in)->size;
    bool ok = size >= 0;
    void* buffer = nullptr;
    // An empty source needs no buffer and skips the loop; the copy is then the empty file the open
    // has just made.
    if (ok && size > 0)
        buffer = Memory::SimpleAllocate(uint32_t(size < Chunk ? size : Chunk));
    // Each turn goes on from the bytes really written, so a short read or write only means more
    // turns. A file of 25 MiB normally takes turns of 10, 10 and 5 MiB. The size is fixed at the
    // start, so data appended meanwhile is not copied.
    for (int64_t offset = 0; ok && offset < size;) {
        uint32_t count = uint32_t(size - offset < Chunk ? size - offset : Chunk);
        ok = File::ReadAt(in, buffer, &count, offset);
        if (ok && count == 0) {
            // The source shrank under the copy: a short copy is no copy.
            Fail(ErrorCode::Read);
            ok = false;
        }
        if (ok) {
            ok = File::WriteAt(out, buffer, &count, offset);
            if (ok && count == 0) {
                Fail(ErrorCode::Write);
                ok = false;
            }
            offset += count;
        }
    }
    if (buffer)
        Memory::SimpleFree(buffer);
    File::Close(in);
    File::Close(out);
    // Comes after both closes, because the destination was opened without sharing and could not be
    // deleted while its handle is open. No partial copy is meant to remain.
    if (!ok)
        File::Delete(destination);
    return ok;
}

// Calls back once for each entry except "." and "..", without descending into directories. A
// callback that returns false ends the search and makes the whole call false.
bool Enumerate(FileLayer*, FileRequest* request)
{
    char pattern[512];
    // At most 511 characters: a longer pattern would search another directory.
    if (!request->path || !request->callback || String::Length(request->path) + 2 > sizeof pattern - 1) {
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    String::Format(pattern, sizeof pattern, "%s\\*", request->path);
    WIN32_FIND_DATAW found;
    HANDLE search;
    {
        WideString wide(pattern);
        search = FindFirstFileW(wide, &found);
    }
    if (search == INVALID_HANDLE_VALUE) {
        Debug::FormatToCallback(Debug::WriteStderr, "failed to open %s\n", request->path);
        Fail(ErrorCode::InvalidArgument);
        return false;
    }
    do {
        const wchar_t* n = found.cFileName;
        if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0)))
            continue;
        char name[1024], shortName[64];
        if (!ToUTF8(name, sizeof name, n))
            continue;  // a cut name would name another entry
        ToUTF8(shortName, sizeof shortName, found.cAlternateFileName);  // empty when it fails
        // The name buffers live in this loop and the entry points at them, so a callback has to
        // copy whatever it wants to keep.
        FileEntry entry = {request->path, name, request->userArgument,
                           uint8_t((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0),
                           uint8_t((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? 1 : 0), shortName};
        if (!request->callback(&entry)) {
            FindClose(search);
            return false;
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

bool Shutdown(FileLayer*, FileRequest*) { return true; }

}  // namespace

// The functions stand in slot order, and the order is the contract: Read must be at 18 and ReadAt
// at 19, as the throttle layer asserts. A swapped pair would still compile, since all entries have
// the same signature.
const FileLayer Filestack_Win32 = {
    &Filestack_Win32, nullptr,
    {SetWorkingDirectory, Close, Reserved, GetWorkingDirectory, Enumerate, GetFileKind, Flush, GetFileInfo,
     GetFreeSpace, GetPosition, GetRootLength, IsAbsolutePath, IsReadOnly, MakeAbsolutePath, MakeDirectory,
     Move, Copy, Open, Read, ReadAt, DeleteDirectory, Reopen, SetSize, SetFileInfo, SetPosition, Delete,
     Write, WriteAt, Shutdown}};

namespace FileLocal {
// Takes ownership of the handle: on success the record owns it, and on failure it is closed, here
// or in Adopt. The caller must not close it in either case.
bool AdoptHandle(FileRequest* request, HANDLE handle, uint32_t flags)
{
    char path[PathLimit + 1];
    if (!ConvertPath(request->path, path)) {
        CloseHandle(handle);
        FailWithText(ErrorCode::OpenCreateClose, "Win32 Open", path);
        return false;
    }
    return Adopt(request, handle, path, flags);
}

void UseSeekPositionalIO(bool seek)
{
    // Comes first so that the locks exist and the automatic choice is over; run later, that choice
    // could replace the route set here. The two routes take different locks, so switch only while
    // no positional transfer is running.
    RunOnce(g_positionalChosen, ChoosePositional, nullptr);
    g_seekForced.store(true);
    g_seekRoute.store(seek);
}
}  // namespace FileLocal

namespace File {
PSECURITY_DESCRIPTOR MakeSecurityDescriptor(const wchar_t* sddl)
{
    using Convert = BOOL(WINAPI*)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);
    // Only finds a library that is already loaded. If it is absent, or lacks the function, the
    // result is null, which MakeDirectory takes as a request for default security.
    HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    auto convert = advapi ? reinterpret_cast<Convert>(reinterpret_cast<void*>(
                                GetProcAddress(advapi, "ConvertStringSecurityDescriptorToSecurityDescriptorW")))
                          : nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!convert || !convert(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return descriptor;
}
}  // namespace File

}  // namespace Vardmoor
