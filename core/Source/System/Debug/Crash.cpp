// Crash support: the exception classifier and the minidump writer over the
// debug-help library. Nothing in this system installs or starts them.
#include "System/Debug/Debug.h"

#include <dbghelp.h>
#include <cstring>

#include "System/Lock/Lock.h"
#include "System/Module/Using.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

// Null until SetCrashCallback is called, and null again turns reporting off: ExceptionFilter then
// skips the callback but still returns its usual value.
Debug::CrashCallback g_crashCallback;

// The debug-help library and its lock, made on first use.
struct DbgHelpState {
    // Held while the fields below are changed, so two threads cannot both load the library.
    Lock lock;
    HMODULE module;
    bool failed;  // a load that failed is not tried again
    // Null while the library is not loaded, and also when it is loaded but lacks this entry, so it
    // needs a test of its own.
    void* miniDumpWriteDump;
    // Sets up the lock only. The other fields start as null and false because the one instance has
    // static storage, which is zeroed first.
    DbgHelpState() { lock.Initialize(); }
};

DbgHelpState& DbgHelp()
{
    static DbgHelpState state;
    return state;
}

// Entries the library must export to be accepted. Their addresses are only tested and not kept,
// and one missing name rejects the whole library.
const char* const RequiredEntries[] = {
    "StackWalk64",          "SymFunctionTableAccess64", "SymGetLineFromAddr64", "SymGetModuleBase64",
    "SymGetModuleInfo64",   "SymGetOptions",            "SymGetSymFromAddr64",  "SymInitialize",
    "SymCleanup",           "SymSetOptions",            "SymEnumerateModules64", "SymEnumerateSymbols64",
};

using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                PMINIDUMP_EXCEPTION_INFORMATION,
                                                PMINIDUMP_USER_STREAM_INFORMATION,
                                                PMINIDUMP_CALLBACK_INFORMATION);

constexpr int MaxUserStreams = 16;
constexpr ULONG32 FirstUserStream = 4096;
constexpr DWORD DumpType = 0x40;  // with indirectly referenced memory

}  // namespace

namespace Debug {

int ClassifyException(uint32_t code)
{
    switch (code) {
    case 0xC0000005:  // access violation
    case 0xC0000006:  // in-page error
    case 0x80000002:  // data misalignment
        return CrashKind::MemoryAccess;
    case 0xC000001D:  // illegal instruction
    case 0xC0000096:  // privileged instruction
        return CrashKind::IllegalInstruction;
    case 0xC0000094:
        return CrashKind::IntegerDivide;
    default:
        // Seven neighbouring codes are the floating-point faults. 0xC0000094 is taken by its own
        // case above, and 0xC0000095, integer overflow, falls through to Other.
        if (code >= 0xC000008D && code <= 0xC0000093)
            return CrashKind::FloatingPoint;
        return CrashKind::Other;
    }
}

void SetCrashCallback(CrashCallback callback) { g_crashCallback = callback; }

// Hands the exception to the callback on the faulting thread and returns EXCEPTION_EXECUTE_HANDLER
// whether or not a callback ran.
LONG WINAPI ExceptionFilter(EXCEPTION_POINTERS* pointers)
{
    CrashCallback callback = g_crashCallback;
    if (callback && pointers && pointers->ExceptionRecord) {
        // Zeroed first, so without a context record the callback sees zero registers. It lives on
        // this stack frame, so a callback that wants the values later must copy them.
        CrashRegisters registers{};
        registers.pointers = pointers;
        if (const CONTEXT* context = pointers->ContextRecord) {
            registers.eax = context->Eax;
            registers.ebx = context->Ebx;
            registers.ecx = context->Ecx;
            registers.edx = context->Edx;
            registers.esi = context->Esi;
            registers.edi = context->Edi;
            registers.ebp = context->Ebp;
            registers.esp = context->Esp;
            registers.eip = context->Eip;
            registers.eflags = context->EFlags;
            // The copy below takes its length from the destination, so a size mismatch has to stop
            // the build.
            static_assert(sizeof context->FloatSave == sizeof registers.floatSave);
            memcpy(registers.floatSave, &context->FloatSave, sizeof registers.floatSave);
        }
        const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
        callback(ClassifyException(record->ExceptionCode), record->ExceptionCode, record->ExceptionAddress,
                 &registers);
    }
    return EXCEPTION_EXECUTE_HANDLER;
}

bool LoadDbgHelp()
{
    DbgHelpState& state = DbgHelp();
    LockHolder hold(state.lock);
    if (state.module)
        return true;
    if (state.failed)
        return false;
    HMODULE module = LoadLibraryW(L"dbghelp.dll");
    if (!module) {
        state.failed = true;
        return false;
    }
    for (const char* name : RequiredEntries) {
        if (!GetProcAddress(module, name)) {
            FreeLibrary(module);
            state.failed = true;
            return false;
        }
    }
    // Stored only after every required entry was found, since a non-null module is what makes
    // later calls return true at once.
    state.module = module;
    state.miniDumpWriteDump = reinterpret_cast<void*>(GetProcAddress(module, "MiniDumpWriteDump"));
    return true;
}

// Loads are not counted: one call frees the module however many times LoadDbgHelp succeeded. The
// failed flag stays as it is, so a library once rejected is not tried again, while one unloaded
// here can be loaded anew.
void UnloadDbgHelp()
{
    DbgHelpState& state = DbgHelp();
    LockHolder hold(state.lock);
    if (state.module)
        FreeLibrary(state.module);
    state.module = nullptr;
    state.miniDumpWriteDump = nullptr;
}

// The outcome goes into request->result; the return value is 0 on every path.
uint32_t WriteMiniDump(void* argument)
{
    auto* request = static_cast<MiniDumpRequest*>(argument);
    request->result = false;
    if (!LoadDbgHelp())
        return 0;
    auto write = reinterpret_cast<MiniDumpWriteDumpFunction>(DbgHelp().miniDumpWriteDump);
    if (!write)
        return 0;

    HANDLE file = CreateFileW(WideString(request->path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        UnloadDbgHelp();
        return 0;
    }

    MINIDUMP_USER_STREAM streams[MaxUserStreams];
    ULONG count = 0;
    // Null texts use up no stream number: "a", null, "b" become streams 4096 and 4097. Texts
    // beyond the sixteenth non-null one are left out.
    for (int i = 0; i < request->textCount && count < MaxUserStreams; ++i) {
        const char* text = request->texts ? request->texts[i] : nullptr;
        if (!text)
            continue;
        streams[count].Type = FirstUserStream + count;
        // Counts the terminating zero, so "abc" is stored as 4 bytes.
        streams[count].BufferSize = ULONG(strlen(text) + 1);
        // Points at the caller's text without copying it, so the texts must stay valid until the
        // dump is written.
        streams[count].Buffer = const_cast<char*>(text);
        ++count;
    }
    MINIDUMP_USER_STREAM_INFORMATION userStreams{count, streams};
    // FALSE says that the exception pointers are addresses in this process, which is the one being
    // dumped.
    MINIDUMP_EXCEPTION_INFORMATION exception{request->threadId, request->exception, FALSE};

    BOOL written = write(GetCurrentProcess(), GetCurrentProcessId(), file, MINIDUMP_TYPE(DumpType),
                         request->exception ? &exception : nullptr, count ? &userStreams : nullptr, nullptr);
    CloseHandle(file);
    UnloadDbgHelp();
    request->result = written != FALSE;
    return 0;
}

}  // namespace Debug

namespace {
// Constructed before, and so released after, every other global object.
ModuleRegistration g_debugModule __attribute__((init_priority(102))) (
    "Vardmoor::Debug", Debug::UnloadDbgHelp, nullptr, 0);
}  // namespace

}  // namespace Vardmoor
