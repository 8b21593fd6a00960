// Internal to the file stack: dispatch and the shared bits of its sources.
#pragma once
#include "System/File/File.h"

namespace Vardmoor {
namespace FileLocal {
// The layer's operation for the request's code; false for a null layer, a
// bad code or an empty slot.
bool Dispatch(FileLayer* layer, FileRequest* request);
// Dispatch on the top of the stack, built on first use; false after shutdown.
bool Serve(FileRequest* request);

// Positional reads and writes take the Windows 9x route (a seek under one
// process-wide lock) instead of the later systems' (a seek under a lock of
// the handle's own). Decided once per process; tests force the route that
// the host would not choose.
void UseSeekPositionalIO(bool seek);

// Names compared as File::CompareNames compares them, on UTF-16 units: the
// units of prefix that text begins with (all of them), or -1; and whether
// two texts name one item.
int MatchNameUnits(const wchar_t* text, const wchar_t* prefix);
bool NameUnitsEqual(const wchar_t* a, const wchar_t* b);
std::string Utf8Of(const std::wstring& text);
// A FileInfo from what the system tells of an item.
void FillInfo(FileInfo* info, const WIN32_FILE_ATTRIBUTE_DATA& data);

// Calls that Windows XP and older lack, looked up by name once per process
// (never imported, so that the program loads there). Null where the system
// lacks one; each caller has a fallback that keeps its rules.
enum class OptionalCall {
    GetFinalPathNameByHandleW,     // Vista: what a handle resolves to
    GetFileInformationByHandleEx,  // Vista: a handle's times, attributes and link count
    SetFileInformationByHandle,    // Vista: deleting through a handle
    NtSetInformationFile,          // ntdll, every NT system: the same before Vista, and renames
    NtQueryInformationFile,        // ntdll, every NT system: a handle's file index
    NtQueryVolumeInformationFile,  // ntdll, every NT system: the file system a handle lies on
    NtCreateFile,                  // ntdll, every NT system: opens relative to an open folder or file
    NtQueryDirectoryFile,          // ntdll, every NT system: a folder's listing through its handle
    Count,
};
void* FindOptionalCall(OptionalCall call);

// The bottom layer's Open, Move, Delete or GetFileInfo of request->below
// (see File::MoveBelow and File::OpenWithoutLinks): true with
// request->outcome done, else false with the outcome that stopped it.
bool ServeBelow(FileRequest* request);
// An Open of an item below with these flags opens the item itself, a folder
// too, to be renamed through the record it returns by a Move of the same
// item with that record as its file (File::MoveBelow); never its data.
constexpr uint32_t OpenToRename = 0x80000000;
// The open flags of the record an Open of an existing file below returns:
// the file checked through a handle that reaches its attributes alone. A
// Reopen of the same item with the open flags then reaches its data, through
// that same file.
constexpr uint32_t CheckedAttributes = 0x40000000;
// The Open of an item below: the file at item.path, opened and checked by
// the bottom layer (File::OpenWithoutLinks says how) with the open flags,
// or with OpenToRename the item itself. *file receives the record when done.
ItemOutcome OpenBelow(const ItemBelow& item, uint32_t flags, FileHandle** file);

// What the Win32 layer's Open passes the system for the open flags.
struct OpenArguments {
    DWORD access;
    DWORD share;
    DWORD disposition;
    DWORD flags;
};
OpenArguments MapOpenFlags(uint32_t flags);
// The Win32 layer's record for a handle the bottom layer opened for
// request->path with the open flags, as its Open makes one, in
// request->file (which may be a record to fill again); false, the handle
// closed, when the open flags' position cannot be set.
bool AdoptHandle(FileRequest* request, HANDLE handle, uint32_t flags);
// Code 4 and "Win32 Open - <path>" on the error chain.
void FailOpen(const char* path);
// Tests: the call reads as missing from then on (until forgo is false), so
// that its fallback runs.
void ForgoOptionalCall(OptionalCall call, bool forgo);
}  // namespace FileLocal
}  // namespace Vardmoor
