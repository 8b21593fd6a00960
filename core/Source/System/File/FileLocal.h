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
// process-wide lock) instead of an OVERLAPPED position. Decided once per
// process; tests force the route that the host would not choose.
void UseSeekPositionalIO(bool seek);
}  // namespace FileLocal
}  // namespace Vardmoor
