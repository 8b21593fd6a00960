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
    Count,
};
void* FindOptionalCall(OptionalCall call);

// The bottom layer's Move, Delete or GetFileInfo of request->below (see
// File::MoveBelow): true with request->outcome done, else false with the
// outcome that stopped it.
bool ServeBelow(FileRequest* request);
// Tests: the call reads as missing from then on (until forgo is false), so
// that its fallback runs.
void ForgoOptionalCall(OptionalCall call, bool forgo);
}  // namespace FileLocal
}  // namespace Vardmoor
