// Single named values under one of two fixed Software keys, in the current
// user's hive, the local machine's or both, chosen by a RegistryScope word.
// The helpers show nothing: they return a success flag and leave the Win32
// code of the failing call as the thread's last error (GetLastError); their
// callers word the message. No state is kept between calls and every key
// opened is closed on every path.
//
// Key paths: the prefix of the scope followed by the caller's sub-key (which
// may hold backslashes), converted to UTF-16 for the wide registry calls, so
// ASCII keys name what they say and other text is kept as written. A path of
// more than 259 UTF-16 units is refused (ERROR_FILENAME_EXCED_RANGE) rather
// than cut to another key. Value names are UTF-8, converted the same way.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Vardmoor {

// Bits of the scope word (the script's registry destination keywords set
// the same bits).
namespace RegistryScope {
constexpr uint32_t User = 0x1;        // load and delete: the current user's hive only; saving ignores it
constexpr uint32_t Harrowlink = 0x2;  // "Software\Harrowlink\" instead of "Software\Vardmoor Entertainment\"
constexpr uint32_t Machine = 0x4;     // save to the local machine; load and delete skip the current user
}  // namespace RegistryScope

// Longest key path kept, with its terminator.
constexpr size_t RegistryKeyPathSize = 260;
// What a load reads at most.
constexpr DWORD RegistryLoadBufferSize = 8192;

// Writes the value (creating missing keys) in HKLM with Machine, else HKCU.
// True when the value was written and the key closed; a failed close after a
// good write is reported with the close's code.
bool RegistrySave(uint32_t flags, const char* subKey, const char* valueName, DWORD type, const void* data,
                  DWORD size);
// Reads the value into data (at least RegistryLoadBufferSize bytes): HKCU
// first unless Machine is set, then HKLM unless User is set. *type starts
// as REG_DWORD and *size as 0. Both bits set: false with ERROR_CANTOPEN. A
// value larger than the buffer fails (ERROR_MORE_DATA) in that hive.
bool RegistryLoad(const char* subKey, const char* valueName, uint32_t flags, DWORD* type, void* data,
                  DWORD* size);
// Deletes the value in HKCU unless Machine is set and in HKLM unless User
// is set, pruning the keys it leaves empty; true when at least one hive
// deleted it. Otherwise the HKCU code when that hive was tried, else the
// HKLM code (0 when neither was: both bits set).
bool RegistryDelete(const char* subKey, const char* valueName, uint32_t flags);

bool RegistrySaveDword(const char* subKey, const char* valueName, uint32_t flags, uint32_t value);
// REG_SZ of the UTF-16 text, stored without its terminating NUL (2 x n bytes).
bool RegistrySaveString(const char* subKey, const char* valueName, uint32_t flags, const char* text);
// A REG_SZ as UTF-8 (ending at its first NUL or at the stored size, always
// terminated and bounded by the buffer), a REG_DWORD as "%u"; any other type
// is true with the buffer unchanged. A failed load leaves it unchanged too.
bool RegistryLoadString(const char* subKey, const char* valueName, uint32_t flags, char* buffer, size_t size);
bool RegistryDeleteValue(const char* subKey, const char* valueName, uint32_t flags);
// The key's REG_SZ values as UTF-8 names and texts, in HKLM with Machine,
// else in HKCU; a value of another type, or longer than a load reads, is
// left out. True with none when the key is not there; false when it
// cannot be read.
bool RegistryListStrings(const char* subKey, uint32_t flags, std::vector<std::pair<std::string, std::string>>* values);

// Deletes the value of the key at the full path of the hive, then the key
// and each parent left without values and sub-keys, up to the first that
// still holds something ("Software" always does). 0, or the Win32 code of
// the failing call.
LONG DeleteRegistryValueAndEmptyKeys(HKEY hive, const char* keyPath, const char* valueName);
// RegQueryValueExW into data with *size set to RegistryLoadBufferSize first;
// closes the key whatever the query gives, and returns the query's code.
LONG QueryRegistryValue(HKEY key, const char* valueName, DWORD* type, void* data, DWORD* size);

}  // namespace Vardmoor
