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
}  // namespace FileLocal
}  // namespace Vardmoor
