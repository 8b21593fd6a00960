// The file stack. Every file-system action goes through one process-wide
// stack of file layers: an entry point of namespace File fills a FileRequest
// on its own frame and hands it to the top layer, which serves it or passes it
// to the layer beneath. The standard stack is the Win32 layer over a null
// layer that fails everything; the streaming layer goes on top of it when
// streaming starts. The stack builds itself on the first request and is torn
// down by the shutdown of the module "Vardmoor::File".
//
// Paths are UTF-8; '/' and '\' both separate. Failures return false (0, null)
// and leave a code in the calling thread's error record (ErrorCode in
// Debug.h); open, read and write failures also push a line on the thread's
// error chain. After the stack is shut down every entry point fails quietly.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <string>

// winbase.h keeps a 16-bit era macro of this name that would swallow
// File::GetFreeSpace; windows.h is guarded, so it does not come back.
#ifdef GetFreeSpace
#undef GetFreeSpace
#endif

namespace Vardmoor {

// Library open flags (the flags of File::Open).
namespace FileOpen {
constexpr uint32_t Read = 0x1;
constexpr uint32_t Write = 0x2;
constexpr uint32_t ShareRead = 0x4;
constexpr uint32_t ShareWrite = 0x8;
constexpr uint32_t Unbuffered = 0x40;   // no buffering, write-through
constexpr uint32_t Temporary = 0x80;
constexpr uint32_t Create = 0x100;      // create always
constexpr uint32_t Append = 0x200;      // position at the end after opening
constexpr uint32_t Truncate = 0x400;    // create always
constexpr uint32_t CreateNew = 0x800;   // fails when the file exists; wins over 0x100 and 0x400
constexpr uint32_t MustExist = 0x1000;  // when none of 0x100, 0x400, 0x800 is given
// Without any of Create, Truncate, CreateNew and MustExist a missing file is
// created and an existing one opened as it is.
}  // namespace FileOpen

// Attribute bits of FileInfo::attributes.
namespace FileAttribute {
constexpr uint32_t ReadOnly = 0x01;
constexpr uint32_t Hidden = 0x02;
constexpr uint32_t System = 0x04;
constexpr uint32_t Archive = 0x08;
constexpr uint32_t Temporary = 0x10;
constexpr uint32_t Normal = 0x20;  // every item that is not a directory reads with it
constexpr uint32_t Directory = 0x40;
// A junction or a file or directory link: a tree walk removes it and never
// reads what it points at. Reported only; SetFileInfo ignores it.
constexpr uint32_t ReparsePoint = 0x80;
}  // namespace FileAttribute

// FileInfo::kind and the result of File::GetFileKind.
namespace FileKind {
constexpr uint32_t Missing = 0;
constexpr uint32_t Regular = 1;
constexpr uint32_t Directory = 2;
// No request's answer: what a caller passes on when nothing was asked.
constexpr uint32_t NotAsked = 0xFFFFFFFF;
}  // namespace FileKind

// Bits of FileRequest::setMask (which fields SetFileInfo applies).
namespace FileSetMask {
constexpr uint32_t Attributes = 0x4;
constexpr uint32_t LastWriteTime = 0x10;
}  // namespace FileSetMask

// Origins of SetPosition and SetSize.
namespace FileOrigin {
constexpr uint32_t Begin = 0;
constexpr uint32_t Current = 1;
constexpr uint32_t End = 2;
}  // namespace FileOrigin

// Operation codes: the byte position of the operation's slot in a 32-bit
// FileLayer record (8 + 4 x slot index). A layer dispatches by code alone.
namespace FileOp {
constexpr uint32_t SetWorkingDirectory = 8;
constexpr uint32_t Close = 12;
constexpr uint32_t Reserved = 16;
constexpr uint32_t GetWorkingDirectory = 20;
constexpr uint32_t Enumerate = 24;
constexpr uint32_t GetFileKind = 28;
constexpr uint32_t Flush = 32;
constexpr uint32_t GetFileInfo = 36;
constexpr uint32_t GetFreeSpace = 40;
constexpr uint32_t GetPosition = 44;
constexpr uint32_t GetRootLength = 48;
constexpr uint32_t IsAbsolutePath = 52;
constexpr uint32_t IsReadOnly = 56;
constexpr uint32_t MakeAbsolutePath = 60;
constexpr uint32_t MakeDirectory = 64;
constexpr uint32_t Move = 68;
constexpr uint32_t Copy = 72;
constexpr uint32_t Open = 76;
constexpr uint32_t Read = 80;
constexpr uint32_t ReadAt = 84;
constexpr uint32_t DeleteDirectory = 88;
constexpr uint32_t Reopen = 92;
constexpr uint32_t SetSize = 96;
constexpr uint32_t SetFileInfo = 100;
constexpr uint32_t SetPosition = 104;
constexpr uint32_t Delete = 108;
constexpr uint32_t Write = 112;
constexpr uint32_t WriteAt = 116;
constexpr uint32_t Shutdown = 120;
constexpr int SlotCount = 29;
constexpr int Slot(uint32_t code) { return int((code - 8) / 4); }
}  // namespace FileOp

// The description of a file; copied whole between records.
struct FileInfo {
    const char* name;  // the open file's path; null from a path query
    int64_t size;
    uint32_t attributes;  // FileAttribute bits
    int64_t creationTime;    // library time (ns since 2000-01-01 UTC)
    int64_t lastWriteTime;
    int64_t lastAccessTime;
    uint32_t kind;    // FileKind
    uint32_t normal;  // 1 when FileAttribute::Normal is set
};

// The record of one open file. Layers above the Win32 layer that hand their
// own record to File::LayerOpen must take it from the allocator (Close frees
// it there) and set its path first.
struct FileHandle {
    HANDLE handle;       // INVALID_HANDLE_VALUE when not open
    uint32_t openFlags;  // FileOpen bits the file was opened with
    uint8_t infoValid;   // the cached info is up to date
    FileInfo info;       // cached; its name points at path
    void* upperLink;     // for a layer above the Win32 layer; the Win32 layer never writes it
    char* path;          // as opened, separators turned to '\'
    // A record the Win32 layer allocates holds the path's characters here.
};

// One directory entry handed to an Enumerate callback.
struct FileEntry {
    const char* directory;  // the directory path as the caller gave it
    const char* name;       // UTF-8, no path
    void* userArgument;
    uint8_t isDirectory;
    // A reparse point (junction, directory or file link). Tree walks remove
    // such an entry itself and never descend into it.
    uint8_t isLink;
    // The entry's 8.3 alternate name, which a path lookup also matches; null
    // or empty when it has none.
    const char* shortName;
};

// False stops the enumeration.
using FileEnumerateCallback = bool (*)(FileEntry* entry);

// What an item is on its volume, whatever its name: the volume's serial
// number, the item's file index, which a rename keeps (on FAT, whose indexes
// follow the name, its creation time instead), and whether it is a folder.
// A value of 0 is no identity. An index alone is handed on: under Wine it is
// the inode, which ext4 gives to the next file made, and on FAT Windows gives
// a deleted name's creation time to a file made at it within seconds. So an
// identity also says what was seen of the item when it was taken (seen): a
// file's size and last-write time, a folder's creation time where the
// system keeps one (not under Wine, whose folder creation time moves with
// every entry added or removed); none of them changes with a rename.
struct ItemIdentity {
    uint64_t value = 0;
    uint32_t volume = 0;
    bool folder = false;
    bool seen = false;
    uint64_t size = 0;
    uint64_t written = 0;  // FILETIME units: a file's last write, a folder's creation
    // The same item, whatever was seen of it: volume, index and kind.
    bool operator==(const ItemIdentity& other) const
    {
        return value == other.value && volume == other.volume && folder == other.folder;
    }
};

// Whether found (as GetItemBelow or GetOpenItemIdentity gives it) is the item
// expected names and, where expected says what was seen of it, still as seen.
bool IsItemAsSeen(const ItemIdentity& expected, const ItemIdentity& found);

// What the bottom layer did with an item below a folder others may change
// (File::MoveBelow and its kin).
enum class ItemOutcome : uint32_t {
    done = 0,
    missing,    // nothing is at the path
    elsewhere,  // a folder on the way is a link, or the path does not lie below the base
    other,      // an item is there, but not the one asked for: a link, or its identity or kind differs
    failed,     // the system refused (in use, not empty, denied); the error record says why
};

// One item below a folder others may change, for File::MoveBelow and its
// kin (which say what the fields mean).
struct ItemBelow {
    const char* base = nullptr;
    const char* resolvedBase = nullptr;
    const char* path = nullptr;
    const ItemIdentity* expected = nullptr;
    uint32_t kind = FileKind::NotAsked;  // FileKind::Regular or Directory: only an item of that kind
    // The item itself may be a link (the way to it may not), which a
    // deletion removes as the link alone (never a move); where the system
    // opens what a link points at (Wine), such a link is elsewhere and stays.
    bool linkAlone = false;
    // The item must have no other name (ItemOutcome::other otherwise): a
    // file the program goes on to write at its new name.
    bool soleName = false;
    // Where no item is expected, whatever is found is also looked for in
    // its folder itself, each folder on the way reached from base through
    // the one before (slower): for a lookup whose "done" decides what a
    // later step does, where under Wine a folder on the way traded for a
    // link as the open ran takes it to an item of the same name there.
    bool inItsFolder = false;
};

// The operation block one call passes down the stack. Entry points start
// from a zeroed record and fill only their operation's fields.
struct FileRequest {
    uint32_t operation;      // FileOp code
    const char* path;
    const char* secondPath;  // destination of Move and Copy
    FileHandle* file;        // input of file operations; output of Open
    FileInfo* info;          // path queries: &infoRecord; a layer may point it at the file's cache
    FileInfo infoRecord;
    uint32_t setMask;        // FileSetMask bits
    uint32_t getMask;        // all bits set by the GetFileInfo entry points
    uint32_t flags;          // open flags (Open, Reopen), recursive 0/1 (Enumerate)
    void* buffer;
    uint32_t count;          // bytes asked for in, bytes done out
    int64_t offset;          // position, distance, or a result (see the operations)
    uint32_t origin;         // FileOrigin
    char* outText;
    int32_t outTextSize;
    uint8_t recursive;       // MakeDirectory, DeleteDirectory
    uint8_t reserved1;       // cleared by MakeAbsolutePath
    void* userArgument;      // handed to the Enumerate callback
    FileEnumerateCallback callback;
    uint8_t reserved2;       // cleared by Enumerate
    uint8_t overwrite;       // Copy and Move: replace an existing destination
    uint8_t openAccess;      // MakeDirectory: grant everyone full access
    // Open, Reopen, Move, Delete and GetFileInfo of an item below a folder
    // others may change: the bottom layer opens it as itself and checks it
    // just before it acts, and says what it did in outcome (failed until it
    // answers). File::MoveBelow and the checked opens make two requests, the
    // check and the act, so that a layer above sees both.
    const ItemBelow* below;
    ItemOutcome outcome;
    ItemIdentity identity;  // GetFileInfo of an item below: its identity
};

struct FileLayer;
// Returns true for success; results travel in the request.
using FileLayerOperation = bool (*)(FileLayer* layer, FileRequest* request);

// One layer. Pushed layers are heap copies of a static description; the
// identity names that description so a given layer can be found in the stack.
struct FileLayer {
    const void* identity;
    FileLayer* next;
    FileLayerOperation operations[FileOp::SlotCount];
};

// Static layer descriptions of this library. The throttle layer makes the
// stack beneath it behave like a slow medium (56,888 bytes per second); the
// system never pushes it.
extern const FileLayer Filestack_Null;
extern const FileLayer Filestack_Win32;
extern const FileLayer Filestack_Throttle;

namespace FileStack {
// Builds the standard stack (Win32 over null), then serves the request on
// the new top. It is every slot of the stack before the first request.
bool Initialize(FileLayer* layer, FileRequest* request);
// Pushes a copy of the description (from the C runtime heap) and publishes
// it as the new top once it is complete. Empty slots are filled from below
// (FillMissingOps). Call while no other thread uses the stack for the first
// time; other threads may keep using it.
void PushLayer(const FileLayer* description);
// For each empty slot of the top layer, moves that slot's operations up one
// layer, so every operation of the chain still runs once in stack order.
void FillMissingOps(FileLayer* top);
// The current top layer; null after shutdown. Builds the stack when it is
// still unbuilt.
FileLayer* Top();
// Names the streaming layer's static description (Filestack_Streaming),
// which lives above this library. Until it is named, FindStreamingLayer is
// null.
void SetStreamingDescription(const FileLayer* description);
// The first layer from the top whose identity is the streaming layer's
// description; null when streaming is not installed.
FileLayer* FindStreamingLayer();
// The module shutdown: a Shutdown request to the top, every layer copy
// released, the stack null for good.
void Shutdown();

// The same slot of the layer beneath; false at the bottom.
bool PassDown(FileLayer* layer, FileRequest* request);
// The streaming layer's Read slot: false without passing down when the
// file's upperLink points at a non-zero word; otherwise PassDown.
bool GuardedRead(FileLayer* layer, FileRequest* request);

// Throttle settings: the extra latency slept after every read (0 ms by
// default); the clock (library time) and the sleep it uses, null for the
// system's own.
void SetThrottleLatency(uint32_t milliseconds);
void SetThrottleClock(int64_t (*now)(), void (*sleep)(uint32_t milliseconds));
// The balance in nanoseconds (negative: credit).
int64_t GetThrottleBalance();
void ResetThrottleBalance();
}  // namespace FileStack

namespace File {
// ---- Open files --------------------------------------------------------------
// On success *file receives the layer's record; it stays untouched on failure.
bool Open(const char* path, uint32_t flags, FileHandle** file);
// Releases the record even when the system close fails.
bool Close(FileHandle* file);
// *count is set to 0 first, then receives the bytes read on success. At or
// past the end of the file: true with 0 bytes.
bool ReadAt(FileHandle* file, void* buffer, uint32_t* count, int64_t offset);
// True only when exactly count bytes were read.
bool ReadAtExact(FileHandle* file, void* buffer, uint32_t count, int64_t offset);
// As ReadAt, at the current position, which moves on by the bytes read. For
// reading a file from start to end: the system needs no position, which
// under Wine saves a server round trip a read.
bool Read(FileHandle* file, void* buffer, uint32_t* count);
// At the current position; *count receives the bytes written on success.
bool Write(FileHandle* file, const void* buffer, uint32_t* count);
bool WriteByValue(FileHandle* file, const void* buffer, uint32_t count);
// *count is left as it was on failure.
bool WriteAt(FileHandle* file, const void* buffer, uint32_t* count, int64_t offset);
bool WriteAtByValue(FileHandle* file, const void* buffer, uint32_t count, int64_t offset);
bool SetPosition(FileHandle* file, int64_t offset, uint32_t origin = FileOrigin::Begin);
bool GetPosition(FileHandle* file, int64_t* position);
// Moves the end of the file to that position; the file position is restored.
bool SetSize(FileHandle* file, int64_t offset, uint32_t origin = FileOrigin::Begin);
bool Flush(FileHandle* file);
bool GetOpenFileInfo(FileHandle* file, FileInfo* info);
// The layer's cached record; never null: on failure a static record with
// size -1, kind 0 and every other field zero.
const FileInfo* GetCachedFileInfo(FileHandle* file);
// Under Wine every open file holds a Unix descriptor of the Wine server,
// which all processes of the prefix share up to the server's limit (and
// one of the process's own, whose limit Wine raises alike), past which every
// open fails: the descriptors the server could still open now, its soft
// "Max open files" less those it holds, read from its /proc entry (the
// server opens every file, so "/proc/self" is its own). 0 where that cannot
// be told: outside Wine, which has no such limit, or when the entry cannot
// be read.
uint32_t GetFreeFileDescriptors();
// The soft limit of "Max open files" in the text of a /proc limits file;
// "unlimited" is 0xFFFFFFFF, a text without the line 0.
uint32_t ParseOpenFileLimit(const std::string& limits);

// ---- Paths -------------------------------------------------------------------
// Fails with code 8 for a missing path.
bool GetFileInfo(const char* path, FileInfo* info);
// FileKind; 0 for a null path (no request made) and on failure.
uint32_t GetFileKind(const char* path);
bool IsReadOnly(const char* path);
// "C:\x" and "//s" are absolute; "C:\", "C:x" and "/x" are not (code 8).
bool IsAbsolutePath(const char* path);
// "C:/x" 3, "C:x" 2, "//server/share/dir" 15, "//server" 9, "/x" and "x" 0.
uint32_t GetRootLength(const char* path);
// Bytes free to the caller on the path's volume (the directory part of the
// path is asked); 0 on failure.
uint64_t GetFreeSpace(const char* path);
constexpr int PathBufferSize = 260;
// Into a buffer of PathBufferSize bytes, with '/' separators; a path that
// ends with '/' gives a result that ends with exactly one '/'.
bool MakeAbsolutePath(const char* path, char* buffer);
// Into a buffer of PathBufferSize bytes, '\' separators.
bool GetWorkingDirectory(char* buffer);
bool SetWorkingDirectory(const char* path);
// Recursive: creates the missing parents too. An existing directory is
// success; a file holding the name is failure.
bool MakeDirectory(const char* path, bool recursive);
bool MakeDirectoryWith(const char* path, bool recursive);
// Removes an empty directory.
bool DeleteDirectory(const char* path);
bool Delete(const char* path);
// Moves or renames without replacing: false when the destination exists.
bool Move(const char* source, const char* destination);
// Moves a file over an existing one in one step (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING): whoever looks finds the old file or the new,
// never neither. A Move request with overwrite set.
bool Replace(const char* source, const char* destination);
// Clears read-only, hidden, system, archive and temporary.
bool SetNormalAttributes(const char* path);
// One callback per entry of the directory, in the order the system gives
// them; the Win32 layer does not descend (recursive is left to the layers
// above). Fails (code 8) when the directory cannot be opened, or when the
// callback returns false.
bool Enumerate(const char* path, void* userArgument, FileEnumerateCallback callback, bool recursive);

// ---- Explicit-layer calls (an upper layer calling the one beneath) -----------
// Each returns false, null or 0 for a null layer.
// A caller that supplies a record has set its path and gets it back filled.
FileHandle* LayerOpen(FileLayer* layer, const char* path, FileHandle* record, uint32_t flags);
bool LayerClose(FileLayer* layer, FileHandle* file);
uint32_t LayerGetFileKind(FileLayer* layer, const char* path);
bool LayerGetFileInfo(FileLayer* layer, const char* path, FileInfo* info);
// Does not clear *count first.
bool LayerReadAt(FileLayer* layer, FileHandle* file, void* buffer, uint32_t* count, int64_t offset);
bool LayerReadAtByValue(FileLayer* layer, FileHandle* file, void* buffer, uint32_t count, int64_t offset);
// True only when all count bytes were written.
bool LayerWriteAt(FileLayer* layer, FileHandle* file, const void* buffer, uint32_t count, int64_t offset);
bool LayerSetSize(FileLayer* layer, FileHandle* file, int64_t size);
bool LayerFlush(FileLayer* layer, FileHandle* file);

// ---- Access lists of new items -------------------------------------------------------
// The security descriptor of the SDDL text, for a file or folder to be
// created (release it with LocalFree); null when the text does not read,
// and before Windows 2000, which lacks the call (looked up by name, so that
// the program loads there).
PSECURITY_DESCRIPTOR MakeSecurityDescriptor(const wchar_t* sddl);

// ---- Helpers built on the entry points -------------------------------------------
// The whole file from offset 0 into a new allocator block with a NUL after
// the data (release with Memory::SimpleFree). Fails, leaving no block, for an
// empty file, a size of 2^31 bytes or more, or a short read.
bool ReadAll(FileHandle* file, char** block, uint32_t* size = nullptr);
// Open with Read|ShareRead|MustExist, ReadAll, Close.
bool LoadFile(const char* path, char** block, uint32_t* size = nullptr);
bool IsRegularFile(const char* path);
bool IsDirectory(const char* path);
// Removes the directory and everything below it, as much as it can; true
// on full success. Links inside the tree are removed, not followed. Without
// clearReadOnly a read-only file stays, and so the tree fails. A path that is
// not a directory fails at once and removes nothing.
bool DeleteTree(const char* path, bool clearReadOnly);
// Files first (in search order, during the search), then the sub-directories
// after the search is closed, so the callback may enter, rename or remove
// them. False when the search fails or the callback stops it.
bool ListDirectory(const char* path, void* userArgument, FileEnumerateCallback callback, bool recursive);

// ---- Names and links as the file system sees them -----------------------------------
// Names compare as the file system compares them: every UTF-16 unit of the
// text (as the entry points convert it) upper-cased by the system's own
// table (the invariant locale's one-for-one mapping, which NTFS and
// CompareStringOrdinal with ignore-case apply), and '/' read as '\'. The
// order is that of the folded units, so a path sorts before every path
// below it, and those form one run. "CAFÉ" equals "café", "ΣΊΣΥΦΟΣ"
// equals "σίσυφοσ".
int CompareNames(const char* a, const char* b);
bool NamesEqual(const char* a, const char* b);
bool StartsWithName(const char* text, const char* prefix);
// The folded text in UTF-8: two names are equal exactly when their folded
// texts are, so it keys hashed and sorted collections.
std::string FoldName(const char* text);

// ---- Links under a folder others may change -----------------------------------
// The program runs elevated in folders that users may write, so nothing it
// writes or removes there goes through a link (a junction, a symbolic link,
// a mount point). Below, base is such a folder and path lies at or below it
// as names compare ("C:\Dest2" does not lie below "C:\Dest"); links above
// base are allowed. Relative paths and paths with "." or ".." parts are made
// full first (from the text and the working folder), so a ".." never leaves
// base unseen; one that still holds such a part lies below nothing.

// Hard links count as links: a file with a second name (which may lie
// anywhere on the volume) is never written through, as that name passes
// every check of the path. Where the system cannot tell the final path of
// an open file (before Vista, which lacks the call) the checks ask the
// reparse attribute of every part, which there every link carries.

// The path the system reaches for the item (a file or folder that exists),
// every link on the way resolved, a link at the item itself too, in the
// drive form "C:\..." (or "\\server\share\..."). False when the item cannot
// be opened or asked, and where final paths cannot be asked.
bool GetResolvedPath(const char* path, std::string* resolved);
// True when a folder on the way from base down to the item at path, or the
// item itself, is a reparse point by the attributes the file stack reports,
// asked part by part below base (base itself is not asked); the first part
// that does not exist ends the walk, as nothing lies below it. True also
// when path does not lie below base. One request a part. Windows marks every
// link so; under Wine a link to a file reads as a plain file, which only
// resolving tells. itemKind, when given, receives the kind the walk found
// at path itself (FileKind::Missing when it is not there, as
// File::GetFileKind would say), or FileKind::NotAsked when the walk did not
// ask it: a link on the way or at the item, a folder on the way that could
// not be asked, path being base, or path not below base.
bool HasLinkBelow(const char* base, const char* path, uint32_t* itemKind = nullptr);
// True when the item at path (base itself included) is reached without a
// link anywhere from base down, the item itself included: its resolved path
// is base's resolved path followed by the rest of path. Where nothing is at
// path, the nearest item on the way there (its folder, or that folder's)
// must be reached so: a new item made at path lands where path says. False
// when path does not lie below base, or when either cannot be resolved.
// resolvedBase, when given and not empty, is taken as base's resolved path;
// when empty it receives it, so checks under one folder resolve the folder
// once. Every check of the file layer resolves a base once a process,
// and measures what it reaches below against that from then on. Opening
// and asking cost about three requests of the system; under
// Wine a link at the item resolves even when opened as a reparse point, and
// a link to a file reads as a plain file, which is why attributes alone do
// not tell.
bool IsReachedWithoutLinks(const char* base, const char* path, std::string* resolvedBase = nullptr);
// For a file the program opens under base: true when path lies below base
// (never base itself) and no part of it is a reparse point (HasLinkBelow);
// or, for the open file when given, when it is the item at path itself and
// has no other name: its final path is base's resolved path followed by the
// rest of path (how a link anywhere on the way shows, under Wine too) and
// its link count is 1 (before Vista, where no final path can be read, the
// parts are walked again).
bool IsFileReachedWithoutLinks(const char* base, const char* path, HANDLE opened = INVALID_HANDLE_VALUE);
// File::Open of a file under base that never goes through a link. The
// folders from base down are asked by their attributes first (HasLinkBelow),
// so no open follows a link that is there already. An existing file is then
// opened for its attributes alone and checked through that handle (its
// final path and its count of names; where Wine opens what a link at the
// file points at, nothing of that file's data is reached), and only then
// opened again from that handle for the flags, which must reach that same
// file, before anything is read or written (Truncate then empties it). A
// missing one, where the flags create, is made only as a new name, so a
// dangling link is not followed, in one open with the flags' access and
// checked through it; one made where a folder swapped for a link since the
// walk led is deleted again when it is still the file made. Every open
// passes the program's identity alone to a pipe. False (code 4, with a line
// naming the path when a link or a second name was met) for a link, a file
// with a second name or a failed open.
bool OpenWithoutLinks(const char* base, const char* path, uint32_t flags, FileHandle** file);
// A working file under base, empty, opened as OpenWithoutLinks opens (the
// flags' create bits aside): a file of one name at path, reached without
// links, is emptied where it is (so a placeholder stays the item it was);
// anything else there first goes with DeleteWithoutLinks and the file is
// made as a new name, so nothing another left there, a link least of all,
// is written through. False (code 4) when that cannot go, when something
// appears at path again before the create, or as OpenWithoutLinks fails.
bool CreateWithoutLinks(const char* base, const char* path, uint32_t flags, FileHandle** file);
// Deletes the file at path below base through a handle of its own, opened
// as the item itself: no folder from base down may be a reparse point, and
// the item opened must be the one at path (a link there is deleted as the
// link alone, never what it points at; under Wine, which opens what a link
// to a file points at, such a link stays). A second name of the file is no
// reason to keep this one: removing a name writes nothing. False (code 4)
// when nothing is there, for a folder, for a link that cannot be told apart
// and when the deletion fails.
bool DeleteWithoutLinks(const char* base, const char* path);

// ---- Items moved, deleted and known as themselves ------------------------------------
// A step on an item below base, anchored to base: the bottom layer of the
// stack opens the item as itself (a link as the link, never what it points
// at) just before the system acts, and acts through that handle. The item's
// final path must be resolvedBase followed by the rest of path, so a folder
// on the way swapped for a link, whenever it happened before the step, is
// seen, under Wine too; where no final path can be read (before Vista) the
// parts' attributes are asked instead. resolvedBase is base as
// GetResolvedPath gives it, asked once by the caller for every step under
// base. With expected, the item must be that one (ItemOutcome::other
// otherwise); with kind, of that kind. A second name is no reason to refuse
// a rename or a deletion: either acts on the name alone and writes nothing.
// The item's description and identity (either may be null).
ItemOutcome GetItemBelow(const ItemBelow& item, FileInfo* info, ItemIdentity* identity);
// Renames the item to destination, which must lie in the same folder, never
// replacing what is there (failed when something is). Two requests: the
// item opened as itself and checked, then a Move of it through that open
// record, relative to its folder where the system allows it. Under Wine a held item pins nothing above it and the
// rename resolves its path again, so after the rename the item is looked
// for at its new name, anchored to base and by its identity; where it is
// not there what the rename moved (the item, or what a link on the way led
// to) is put back, each step checked by identity, and the outcome is
// elsewhere (the move not made). Where that cannot be done, *left (when
// given) receives the path of what stays renamed; it is empty otherwise.
ItemOutcome MoveBelow(const ItemBelow& item, const char* destination, std::string* left = nullptr);
// The same, replacing what is at destination as a name (a link there is
// replaced, never followed).
ItemOutcome ReplaceBelow(const ItemBelow& item, const char* destination, std::string* left = nullptr);
// Deletes the item: a file, or a folder only when it is empty.
ItemOutcome DeleteBelow(const ItemBelow& item);
// Makes a new folder at the item's path (failed when anything is there),
// relative to the folder it lies in, reached from base one part at a time
// as a lookup that misses reaches it: a folder on the way that is a link,
// or becomes one as it is made, is elsewhere, and nothing is made there.
ItemOutcome MakeFolderBelow(const ItemBelow& item, ItemIdentity* identity = nullptr);
// Deletes the item at path below base and, for a folder, everything in it,
// item by item: each as GetItemBelow finds it just before, then DeleteBelow
// of that item (its identity and kind), so a name the listing gave that no
// longer leads to an item below base is never acted on. A link in the tree
// is deleted as the link alone where the system opens it so, and stays
// otherwise, and so do the folders above it; what it points at is never
// entered. A folder on the way that is a link when its turn comes (swapped
// in while the deletion runs, say) ends it: nothing further is deleted.
// resolvedBase as for GetItemBelow, or null. keep, when not null, names an
// item of path's own folder that stays, and with it that folder. done when
// nothing is left (but keep), missing when nothing was at path, elsewhere
// for a link on the way; otherwise the outcome of the first item that
// stayed (other for a link or an item that changed, failed when the system
// refused). *stayed, when given, receives the path of the item that ended
// the deletion or stayed first ("" for done and missing).
ItemOutcome DeleteTreeBelow(const char* base, const char* resolvedBase, const char* path, const char* keep = nullptr,
                            std::string* stayed = nullptr);
// The identity of an open file or folder of the Win32 layer; false when it
// cannot be asked.
bool GetOpenItemIdentity(FileHandle* file, ItemIdentity* identity);
// The identity as text and back: "F" or "D", the index in 16 hex digits,
// "@" and the volume's serial in 8, and where something was seen of the
// item "+", its size, "+" and its time, 16 hex digits each. False for any
// other text.
std::string FormatItemIdentity(const ItemIdentity& identity);
bool ParseItemIdentity(const std::string& text, ItemIdentity* identity);

// ---- Reading and renaming through the handle checked -------------------------------
// File::Open of an existing file below base for reading (Read, ShareRead,
// MustExist), checked through the open file as OpenWithoutLinks checks it
// but for its count of names: a file with a second name is read, since
// reading writes nothing through it. False (code 4, with a line naming the
// path when a link was met) for a link on the way from base or at the file,
// and for a failed open.
bool OpenToReadWithoutLinks(const char* base, const char* path, FileHandle** file);
// Renames the file at source below base to destination in the same folder
// in one step, replacing what lies there (a link or a second name at
// destination is replaced as a name, never written through), as MoveBelow
// renames (the item at source itself, reached without a link) and only
// while it has no other name; with expected, only that file. False (code 4,
// with a line naming the path when a link was met) when a check refuses or
// the rename fails; nothing is renamed then.
bool ReplaceWithoutLinks(const char* base, const char* source, const char* destination,
                         const ItemIdentity* expected = nullptr);
}  // namespace File

}  // namespace Vardmoor
