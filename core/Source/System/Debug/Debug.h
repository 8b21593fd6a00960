// Per-thread error records and error chains, the fatal-error path, and the
// crash support (exception classifier, minidump writer) that this system
// builds but never installs.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>

namespace Vardmoor {

// Codes core functions leave in the thread's error record on failure.
namespace ErrorCode {
constexpr uint32_t CopySource = 2;
constexpr uint32_t OpenCreateClose = 4;
constexpr uint32_t Read = 5;
constexpr uint32_t Write = 6;
constexpr uint32_t InvalidArgument = 8;  // also a failed file-system query
constexpr uint32_t NotSupported = 9;
constexpr uint32_t Range = 10;
}  // namespace ErrorCode

struct ErrorChainEntry {
    ErrorChainEntry* older;
    int32_t depth;   // 0 for the first entry of a chain
    char* text;      // this entry's line followed by every older line
    char* message;
    uint32_t code;
    uint32_t value;
};

struct ThreadErrorRecord {
    uint32_t code;
    uint32_t reserved;
    ErrorChainEntry* chain;
};

namespace Thread {
// The calling thread's record, created on first use. Never null: with no
// TLS index left, one process-wide record stands in.
ThreadErrorRecord* GetErrorRecord();
// The thread's read-retry byte (set while the archive library retries a read).
uint8_t* GetReadRetryFlag();
}  // namespace Thread

namespace Debug {
// A chain entry's text holds at most this many bytes with its terminator;
// beyond it the oldest lines are dropped.
constexpr size_t MaxErrorText = 8192;
// Entries a chain keeps.
constexpr int MaxErrorEntries = 16;

uint32_t GetErrorCode();
// The record's code is set here, not by SetError.
void SetErrorCode(uint32_t code);
// Pushes an entry onto the calling thread's chain (null message reads as "").
void SetError(const char* message, uint32_t code, uint32_t value);
// The chain with the new entry on top. A given head keeps its address and
// holds the newest entry; the oldest beyond 16 is released. Each entry's
// text is "[depth] err=code text=message\n" followed by the older text.
ErrorChainEntry* PushError(ErrorChainEntry* head, uint32_t code, const char* message, uint32_t value);
void FreeErrorChain(ErrorChainEntry* head);
// The calling thread's newest entry, or null.
ErrorChainEntry* GetErrorChain();
// Replaces the calling thread's chain; the old one is freed unless it is
// the new one.
void SetErrorChain(ErrorChainEntry* head);
// Drops the calling thread's chain.
void ClearErrorChain();
// True when an entry of the chain carries the value.
bool ChainHasValue(const ErrorChainEntry* head, uint32_t value);

// Writes to the standard error stream, no line end added; null writes nothing.
// Straight to the handle, unless BufferStderr was called.
void WriteStderr(const char* message);
// From now on WriteStderr gathers its text in a buffer of 64 KiB, written
// when full, by FlushStderr, at exit (atexit) and before a fatal message: a
// program that may write many lines calls it first, since each write to a
// console or a device costs milliseconds under Wine. For the whole process.
void BufferStderr();
// Writes what BufferStderr gathered; a program flushes before it waits for
// its user and before it ends other than through exit.
void FlushStderr();
// Stops in an attached debugger; without one, returns.
void Break();
// Message, break, abort.
[[noreturn]] void FatalError(const char* message);
// Formats into 4096 bytes (null format: "") and calls function(text).
void FormatToCallback(void (*function)(const char* text), const char* format, ...);

// ---- Crash support ---------------------------------------------------------
// Built for a host that wants it; nothing in this system installs the filter
// or writes a dump, because a dump would hold the archive decryption key.

namespace CrashKind {
constexpr int Other = 1;
constexpr int IllegalInstruction = 2;  // illegal or privileged instruction
constexpr int MemoryAccess = 3;        // access violation, in-page error, misalignment
constexpr int IntegerDivide = 4;
constexpr int FloatingPoint = 5;
}  // namespace CrashKind

// What a crash callback gets besides the kind, code and address.
struct CrashRegisters {
    EXCEPTION_POINTERS* pointers;
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp, eip, eflags;
    uint8_t floatSave[112];
};
using CrashCallback = void (*)(int kind, uint32_t code, void* address, CrashRegisters* registers);

int ClassifyException(uint32_t code);
void SetCrashCallback(CrashCallback callback);
// An unhandled-exception filter: calls the crash callback when one is set;
// always EXCEPTION_EXECUTE_HANDLER.
LONG WINAPI ExceptionFilter(EXCEPTION_POINTERS* pointers);

// Loads "dbghelp.dll" and its entry points. False when it or a required
// entry point is missing; such a failure is not retried.
bool LoadDbgHelp();
void UnloadDbgHelp();

struct MiniDumpRequest {
    const char* path;                // UTF-8
    EXCEPTION_POINTERS* exception;   // may be null
    uint32_t threadId;               // the thread the exception belongs to
    bool result;                     // out
    int textCount;
    const char* const* texts;        // up to 16 non-null ones become user streams 4096 + n
};
// A thread entry (argument: the request). Writes a dump of this process with
// indirectly referenced memory, then unloads the debug-help library.
uint32_t WriteMiniDump(void* request);
}  // namespace Debug

}  // namespace Vardmoor
