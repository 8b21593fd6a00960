/*
 * Saves, loads, lists and deletes registry values under one of two fixed Software prefixes, picked
 * by a scope flag. The bool functions first turn scope and sub-key into a path through
 * BuildKeyPath, then pick a hive from the flags: saving and listing use one hive, while loading
 * and deleting may go through the user's and then the machine's. Callers pass UTF-8, which is
 * converted to UTF-16 for the registry calls and back for text results. The bool functions report
 * a failure's code through SetLastError; those returning LONG hand the code back directly.
 */
#include "Win32/Registry.h"

#include <cstring>
#include <string>

#include "InstallerStrings.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

const char* const MakerPrefix = "Software\\Vardmoor Entertainment\\";
const char* const HarrowlinkPrefix = "Software\\Harrowlink\\";

// The key path of the scope and sub-key in UTF-16; false (with the code
// set) when it does not fit, since a cut path would name another key.
bool BuildKeyPath(uint32_t flags, const char* subKey, std::wstring* path)
{
    std::string text = (flags & RegistryScope::Harrowlink) ? HarrowlinkPrefix : MakerPrefix;
    if (subKey)
        text += subKey;
    *path = UTF8StringToWide(text);
    // Equality fails too, which leaves room for a terminator within RegistryKeyPathSize units.
    if (path->size() >= RegistryKeyPathSize) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

// A null name becomes the empty name, which the registry takes as the key's default value.
std::wstring WideName(const char* name) { return UTF8CStringToWide(name ? name : ""); }

// Reading serves the count of what is left in a key; KEY_SET_VALUE is what RegDeleteValueW needs.
constexpr REGSAM PruneAccess = KEY_READ | KEY_SET_VALUE;

// Deletes the value, then walks up the path deleting each key left with no values and no subkeys.
// The path is taken by value because the walk shortens it. If the value cannot be deleted, no key
// is touched.
LONG DeleteValueAndEmptyKeys(HKEY hive, std::wstring path, const wchar_t* valueName)
{
    HKEY key = nullptr;
    LONG code = RegOpenKeyExW(hive, path.c_str(), 0, PruneAccess, &key);
    if (code != ERROR_SUCCESS)
        return code;
    code = RegDeleteValueW(key, valueName);
    if (code != ERROR_SUCCESS) {
        RegCloseKey(key);
        return code;
    }
    for (;;) {
        DWORD subKeys = 0, values = 0;
        code = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                nullptr, nullptr, nullptr);
        // A key that still holds something ends the walk, and code is then ERROR_SUCCESS: stopping
        // here is the normal end. A failed query leaves by the same way with its own code.
        if (code != ERROR_SUCCESS || subKeys != 0 || values != 0) {
            RegCloseKey(key);
            return code;
        }
        code = RegDeleteKeyW(hive, path.c_str());
        RegCloseKey(key);
        if (code != ERROR_SUCCESS)
            return code;
        // Steps to the parent: "Software\A\B" becomes "Software\A", then "Software". With no
        // backslash left, the top key under the hive has just been deleted and there is nothing
        // above it to try.
        size_t cut = path.rfind(L'\\');
        if (cut == std::wstring::npos)
            return ERROR_SUCCESS;
        path.resize(cut);
        code = RegOpenKeyExW(hive, path.c_str(), 0, PruneAccess, &key);
        if (code != ERROR_SUCCESS)
            return code;
    }
}

}  // namespace

// Takes over the key: it is closed whether or not the query succeeds, so the caller must not use
// or close it afterwards. The data buffer must hold RegistryLoadBufferSize bytes, since that
// capacity is assumed here and not passed in; on success size becomes the bytes stored.
LONG QueryRegistryValue(HKEY key, const char* valueName, DWORD* type, void* data, DWORD* size)
{
    *size = RegistryLoadBufferSize;
    LONG code = RegQueryValueExW(key, WideName(valueName).c_str(), nullptr, type, static_cast<BYTE*>(data), size);
    RegCloseKey(key);
    return code;
}

// Unlike RegistryDelete, this takes the whole path below the hive and adds no prefix. An overlong
// path is refused by the returned code, with the last error left alone.
LONG DeleteRegistryValueAndEmptyKeys(HKEY hive, const char* keyPath, const char* valueName)
{
    std::wstring path = UTF8CStringToWide(keyPath ? keyPath : "");
    if (path.size() >= RegistryKeyPathSize)
        return ERROR_FILENAME_EXCED_RANGE;
    return DeleteValueAndEmptyKeys(hive, path, WideName(valueName).c_str());
}

bool RegistrySave(uint32_t flags, const char* subKey, const char* valueName, DWORD type, const void* data,
                  DWORD size)
{
    std::wstring path;
    if (!BuildKeyPath(flags, subKey, &path))
        return false;
    HKEY hive = (flags & RegistryScope::Machine) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key = nullptr;
    // Opens the key if it exists and otherwise creates it, along with any missing parents.
    LONG code = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (code != ERROR_SUCCESS) {
        SetLastError(DWORD(code));
        return false;
    }
    code = RegSetValueExW(key, WideName(valueName).c_str(), 0, type, static_cast<const BYTE*>(data), size);
    // The key is closed before either code is looked at, so no path leaks it; a failed write is
    // reported ahead of a failed close.
    LONG closed = RegCloseKey(key);
    if (code != ERROR_SUCCESS) {
        SetLastError(DWORD(code));
        return false;
    }
    if (closed != ERROR_SUCCESS) {
        SetLastError(DWORD(closed));
        return false;
    }
    return true;
}

bool RegistryLoad(const char* subKey, const char* valueName, uint32_t flags, DWORD* type, void* data,
                  DWORD* size)
{
    *type = REG_DWORD;
    *size = 0;
    // Remains the reported code only when the flags rule out both hives, so neither is opened.
    LONG pending = ERROR_CANTOPEN;
    std::wstring path;
    if (!BuildKeyPath(flags, subKey, &path))
        return false;
    // The user's value wins over the machine's. Without a scope flag, any failure here, be it a
    // missing key, a missing value or data too large, falls through to the machine hive, and that
    // hive's code is the one reported.
    if (!(flags & RegistryScope::Machine)) {
        HKEY key = nullptr;
        pending = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
        if (pending == ERROR_SUCCESS) {
            pending = QueryRegistryValue(key, valueName, type, data, size);
            if (pending == ERROR_SUCCESS)
                return true;
        }
    }
    if (flags & RegistryScope::User) {
        SetLastError(DWORD(pending));
        return false;
    }
    HKEY key = nullptr;
    LONG code = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (code == ERROR_SUCCESS)
        code = QueryRegistryValue(key, valueName, type, data, size);
    if (code == ERROR_SUCCESS)
        return true;
    SetLastError(DWORD(code));
    return false;
}

// With no scope flag both hives are tried, and one success is enough: a value found only in the
// machine hive gives true although the user's attempt failed.
bool RegistryDelete(const char* subKey, const char* valueName, uint32_t flags)
{
    std::wstring path;
    if (!BuildKeyPath(flags, subKey, &path))
        return false;
    std::wstring name = WideName(valueName);
    bool userTried = false;
    LONG userCode = ERROR_SUCCESS, machineCode = ERROR_SUCCESS;
    if (!(flags & RegistryScope::Machine)) {
        userTried = true;
        userCode = DeleteValueAndEmptyKeys(HKEY_CURRENT_USER, path, name.c_str());
    }
    if (!(flags & RegistryScope::User)) {
        machineCode = DeleteValueAndEmptyKeys(HKEY_LOCAL_MACHINE, path, name.c_str());
        if (machineCode == ERROR_SUCCESS)
            return true;
    }
    if (userTried && userCode == ERROR_SUCCESS)
        return true;
    // When both attempts fail, the user hive's code is the one reported.
    SetLastError(DWORD(userTried ? userCode : machineCode));
    return false;
}

bool RegistrySaveDword(const char* subKey, const char* valueName, uint32_t flags, uint32_t value)
{
    return RegistrySave(flags, subKey, valueName, REG_DWORD, &value, sizeof value);
}

bool RegistrySaveString(const char* subKey, const char* valueName, uint32_t flags, const char* text)
{
    std::wstring wide = UTF8CStringToWide(text ? text : "");
    // The stored size leaves out the terminator: "abc" is saved as 3 units, not 4. The readers
    // below therefore don't count on finding one.
    return RegistrySave(flags, subKey, valueName, REG_SZ, wide.c_str(), DWORD(wide.size() * sizeof(wchar_t)));
}

bool RegistryLoadString(const char* subKey, const char* valueName, uint32_t flags, char* buffer, size_t size)
{
    // One unit more than a load can fill, so a text that fills it still ends.
    static_assert(RegistryLoadBufferSize % sizeof(wchar_t) == 0);
    wchar_t data[RegistryLoadBufferSize / sizeof(wchar_t) + 1];
    DWORD type = 0, bytes = 0;
    if (!RegistryLoad(subKey, valueName, flags, &type, data, &bytes))
        return false;
    if (type == REG_SZ) {
        if (size == 0)
            return true;
        size_t units = bytes / sizeof(wchar_t);
        // The array's extra unit keeps this index in range even when the load filled all
        // RegistryLoadBufferSize bytes.
        data[units] = L'\0';
        buffer[0] = '\0';
        // One byte kept back for the terminator of a text cut at a whole
        // character.
        int written = 0;
        // A buffer of 8 offers 7 bytes to the conversion, so written is at most 7 and the
        // terminator fits. With a size of 1 the conversion is skipped and the text stays empty.
        if (size > 1 && String::ConvertUTF16ToUTF8(buffer, int(size) - 1, data, -1, &written) != 0)
            buffer[written] = '\0';
    } else if (type == REG_DWORD) {
        // A number is returned as decimal text, so a stored 42 reads as "42". It is copied out
        // because data is an array of wchar_t.
        uint32_t value = 0;
        std::memcpy(&value, data, sizeof value);
        String::Format(buffer, size, "%u", value);
    }
    return true;
}

bool RegistryDeleteValue(const char* subKey, const char* valueName, uint32_t flags)
{
    return RegistryDelete(subKey, valueName, flags);
}

// Lists one hive only, with no fallback from user to machine. The list is cleared first, so old
// entries never survive, even on failure.
bool RegistryListStrings(const char* subKey, uint32_t flags, std::vector<std::pair<std::string, std::string>>* values)
{
    values->clear();
    std::wstring path;
    if (!BuildKeyPath(flags, subKey, &path))
        return false;
    HKEY hive = (flags & RegistryScope::Machine) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key = nullptr;
    LONG code = RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &key);
    // A key that does not exist counts as an empty list, not as an error.
    if (code == ERROR_FILE_NOT_FOUND)
        return true;
    if (code != ERROR_SUCCESS) {
        SetLastError(DWORD(code));
        return false;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        wchar_t data[RegistryLoadBufferSize / sizeof(wchar_t) + 1];
        // Both sizes are overwritten by each call, so they must be set to full capacity again for
        // every index.
        DWORD nameUnits = 256, type = 0, bytes = RegistryLoadBufferSize;
        code = RegEnumValueW(key, index, name, &nameUnits, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes);
        if (code == ERROR_NO_MORE_ITEMS)
            break;
        // Values that aren't REG_SZ, and those whose name or data outgrows the buffers, are
        // skipped; the index still advances, so the listing goes on behind them.
        if (code == ERROR_MORE_DATA || (code == ERROR_SUCCESS && type != REG_SZ))
            continue;
        if (code != ERROR_SUCCESS) {
            RegCloseKey(key);
            SetLastError(DWORD(code));
            return false;
        }
        size_t units = bytes / sizeof(wchar_t);
        // Stored text may or may not include its terminator; trimming makes "abc" with or without
        // one come out as the same 3 units.
        while (units > 0 && data[units - 1] == L'\0')
            --units;
        values->emplace_back(WideStringToUTF8(std::wstring(name, nameUnits)), WideStringToUTF8(std::wstring(data, units)));
    }
    RegCloseKey(key);
    return true;
}

}  // namespace Vardmoor
