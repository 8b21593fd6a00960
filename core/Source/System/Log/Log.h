// Log files: printf-style lines appended to named text files under a log
// style. Up to 16 files stay open at once so that bursts of lines stay
// buffered; a background flush thread closes files that have been open or
// idle too long. Each line gets a UTC time-stamp prefix; a header goes in
// front of the first write to a file in the process and in front of a file
// created later. Logging never stops the program: a file that cannot be
// opened loses its line and the next write tries again.
//
// Styles 0 to 3 are built in: 0 writes (mode "a", headers, stamps, files
// closed after 30 s open or 15 s idle), 1 and 2 close their files at every
// sweep, 3 is disabled. Styles 4 and up are zero and so behave as style 0.
// The module is "Vardmoor::Log"; it starts on the first Log::Lock and is shut
// down with the module registry.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace Vardmoor {

// One entry of the style table. A zero or null field takes style 0's value;
// the two flags combine instead (set in either the style or style 0).
struct LogStyle {
    const char* mode;            // C runtime open mode
    char* (*startHeader)();      // a malloc'd text for the first write of a file in the process
    char* (*newFileHeader)();    // a malloc'd text for a file created later
    uint8_t disabled;
    uint8_t noTimestamp;
    uint32_t openLimit;          // ms a file may stay open
    uint32_t idleLimit;          // ms a file may stay open unwritten
    const char* baseFolder;      // put in front of relative file names
};

// One of the 16 files the module keeps track of.
struct LogFileSlot {
    const char* name;            // as the writer passed it (pooled); null: never used
    const char* path;            // full path (pooled)
    FILE* stream;                // null while closed
    int style;
    uint32_t openTime;           // 32-bit millisecond ticks
    uint32_t lastWriteTime;
    uint8_t startHeaderWritten;
    uint8_t reopen;              // close and reopen on the next use
};

namespace Log {

constexpr int SlotCount = 16;
// Full paths are at most this many bytes with the terminator.
constexpr int PathSize = 1024;
// Style indices from 0 up to this bound (excluded) are accepted.
constexpr int MaxStyles = 1024;

// Appends one line: the time-stamp prefix, then the formatted text (no line
// end is added). Nothing under a disabled style or after shutdown.
void Write(int style, const char* name, const char* format, ...);
// Write with style 0.
void Print(const char* name, const char* format, ...);

// Starts logging on first use, enters the log lock and grows the style table
// to cover the index. False, with no lock taken, after shutdown or for an
// index outside 0..MaxStyles-1.
bool Lock(int style);
void Unlock();

// ---- With the log lock held ------------------------------------------------------
// Whether anything is written under the style (neither it nor style 0 is
// disabled).
bool IsEnabled(int style);
// Writes one line as Write does; does nothing under a disabled style.
void WriteLocked(int style, const char* name, const char* format, va_list arguments);
// The style's table entry; valid until the table grows.
LogStyle* GetStyle(int style);
// The slot, 0 to SlotCount-1.
const LogFileSlot* GetSlot(int index);
// The slot for the name: the one that holds it, else one never used, else
// the closed one written longest ago, else the open one written longest ago
// (closed first).
LogFileSlot* FindSlot(const char* name, uint32_t now);
// The slot with an open stream for the name, or null when the file cannot
// be built or opened (the line is then lost).
LogFileSlot* OpenFile(int style, const char* name);
// The full path of the name under the style into PathSize bytes, its folder
// created: base folder (unless the name's folder is absolute), the name's
// folder, the file part with %T (start time, yymmdd-hhmmss), %Y (start date,
// yymmdd) and %% replaced; backslash separators. False when it does not fit.
bool BuildFileName(const char* name, int style, char* path);
// Closes every open file past its open or idle limit (all of them at
// shutdown); the slots keep their names.
void CloseIdleFiles(bool atShutdown);
// Closes the slot's file now; the slot keeps its name.
void CloseFile(LogFileSlot* slot);

// The module shutdown: stops the flush thread, closes every file, frees
// the tables. Later writes do nothing.
void Shutdown();

// Test clock: library time (UTC) and 32-bit millisecond ticks; null for the
// system's own. Set it before the first Log::Lock for a fixed start time.
void SetClock(int64_t (*now)(), uint32_t (*ticks)());

}  // namespace Log

}  // namespace Vardmoor
