// Delay-loading for the tools: user32, shell32 and wininet, which only the
// repair and streaming paths need, load at their first call instead of at
// every start (where, under Wine, they cost more than most commands).
//
// Each function below gets the import-table slot its callers jump through
// ("__imp__Name@bytes"), so the linker takes it instead of the system
// library's. The slot starts at a stub that loads the library, puts the
// real function in the slot and calls it. (mingw's own delay-import
// libraries come out of its dlltool with empty slots here.) A function of
// these libraries missing from the table is imported as usual, and the
// library loads at start again: zvk_roundtrip tells.
#include <windows.h>

#include <wininet.h>
#include <shlobj.h>

#include "System/Debug/Debug.h"

namespace Vardmoor {
namespace {

struct Import {
    const wchar_t* library;
    const char* name;
};

void* Resolve(const Import* import)
{
    HMODULE library = LoadLibraryW(import->library);
    FARPROC function = library ? GetProcAddress(library, import->name) : nullptr;
    if (!function) {
        Debug::FormatToCallback(Debug::FatalError, "cannot load %s from %ls\n", import->name, import->library);
    }
    return reinterpret_cast<void*>(function);
}

template <class F>
struct Stub;

template <class R, class... A>
struct Stub<R(WINAPI*)(A...)> {
    using Function = R(WINAPI*)(A...);
    // What the callee takes off the stack: the "@bytes" of its name.
    static constexpr unsigned Bytes = (0u + ... + ((sizeof(A) + 3) & ~3u));

    template <Function* Slot, const Import* I>
    static R WINAPI Call(A... arguments)
    {
        auto function = reinterpret_cast<Function>(Resolve(I));
        // Two threads may both resolve: they store the same address.
        __atomic_store_n(Slot, function, __ATOMIC_RELEASE);
        return function(arguments...);
    }
};

const wchar_t User32[] = L"user32.dll";
const wchar_t Shell32[] = L"shell32.dll";
const wchar_t Wininet[] = L"wininet.dll";

}  // namespace
}  // namespace Vardmoor

#define VARDMOOR_DELAYED(library, function, bytes)                                                        \
    extern "C" decltype(&::function) vardmoor_delayed_##function asm("__imp__" #function "@" #bytes);      \
    static_assert(Vardmoor::Stub<decltype(&::function)>::Bytes == bytes, #function " takes other bytes"); \
    namespace Vardmoor {                                                                                  \
    namespace {                                                                                           \
    constexpr Import Import##function{library, #function};                                                \
    }                                                                                                     \
    }                                                                                                     \
    decltype(&::function) vardmoor_delayed_##function =                                                   \
        &Vardmoor::Stub<decltype(&::function)>::Call<&vardmoor_delayed_##function, &Vardmoor::Import##function>;

VARDMOOR_DELAYED(User32, KillTimer, 8)
VARDMOOR_DELAYED(User32, MsgWaitForMultipleObjects, 20)
VARDMOOR_DELAYED(User32, SetTimer, 16)
VARDMOOR_DELAYED(User32, WaitForInputIdle, 8)
VARDMOOR_DELAYED(Shell32, SHGetFolderPathW, 20)
VARDMOOR_DELAYED(Wininet, HttpOpenRequestA, 32)
VARDMOOR_DELAYED(Wininet, HttpQueryInfoA, 20)
VARDMOOR_DELAYED(Wininet, HttpSendRequestA, 20)
VARDMOOR_DELAYED(Wininet, InternetCloseHandle, 4)
VARDMOOR_DELAYED(Wininet, InternetConnectA, 32)
VARDMOOR_DELAYED(Wininet, InternetCrackUrlA, 16)
VARDMOOR_DELAYED(Wininet, InternetOpenA, 20)
VARDMOOR_DELAYED(Wininet, InternetReadFileExA, 16)
VARDMOOR_DELAYED(Wininet, InternetSetCookieW, 12)
VARDMOOR_DELAYED(Wininet, InternetSetOptionA, 16)
VARDMOOR_DELAYED(Wininet, InternetSetStatusCallbackA, 8)
