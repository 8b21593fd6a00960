// The repair service: damaged archive data mended from a repair server and
// a local repair cache, and the repair log.
//
// While a server name is set, every archive opened on a unit gets a repair
// state. Its sector read units record damaged ranges there; before a read
// goes on, the ranges of the file are fetched (cache first, then the
// server's index and data files), checked against the file's MD5 by reading
// the whole file through the unit, and only then kept in the cache under
// the program folder ("Data/Repair.head", "Data/Repair.data"). Every step is
// logged to "Logs/Repair.log" there. The archive itself is never written.
#pragma once

namespace Vardmoor {
namespace Repair {

// Appends a printf-style line (no line end added) to "Logs/Repair.log" in
// the program folder, through log style 0. A line that cannot be written is
// lost.
void Log(const char* format, ...);

// The repair server, "host" or "host:port", for archives opened from now on
// (an empty text included); null turns repair off for them. The text is not
// copied: it must outlive every archive opened while it is set.
void SetServerName(const char* name);
// The name set, or "" when none is.
const char* GetServerName();

}  // namespace Repair
}  // namespace Vardmoor
