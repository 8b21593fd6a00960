// Names as the file system compares them, and the paths it resolves: what
// a check needs to know that two texts name one item, or that an item is
// reached through a link.
#include "System/File/File.h"

#include <vector>

#include "System/String/String.h"

namespace Vardmoor {

namespace {

// Every UTF-16 unit upper-cased by the system's own table: the invariant
// locale's simple mapping, one unit for one, which the file system and
// CompareStringOrdinal with ignore-case apply. Surrogates stand for
// themselves; '/' reads as '\'.
class UpcaseTable {
public:
    UpcaseTable() : units_(0x10000)
    {
        for (uint32_t unit = 0; unit < 0x10000; ++unit)
            units_[unit] = wchar_t(unit);
        using MapEx = int(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, int, LPWSTR, int, LPNLSVERSIONINFO, LPVOID, LPARAM);
        // Vista and later name the invariant locale; earlier systems take its number.
        auto mapEx = reinterpret_cast<MapEx>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LCMapStringEx")));
        auto upcase = [&](uint32_t first, uint32_t end) {
            std::vector<wchar_t> in(end - first), out(end - first);
            for (uint32_t unit = first; unit < end; ++unit)
                in[unit - first] = wchar_t(unit);
            int count = int(in.size());
            int made = mapEx ? mapEx(L"", LCMAP_UPPERCASE, in.data(), count, out.data(), count, nullptr, nullptr, 0)
                             : LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, in.data(), count, out.data(), count);
            // A mapping that changes the length is not the one-for-one table.
            if (made == count)
                for (uint32_t unit = first; unit < end; ++unit)
                    units_[unit] = out[unit - first];
        };
        upcase(1, 0xD800);
        upcase(0xE000, 0x10000);
        units_['/'] = L'\\';
    }
    wchar_t operator[](wchar_t unit) const { return units_[uint16_t(unit)]; }

private:
    std::vector<wchar_t> units_;
};

const UpcaseTable& Upcase()
{
    static const UpcaseTable table;
    return table;
}

// The ASCII letters of a folded unit sort as small letters, as the C
// library's comparison without case sorts them ("K_" before "Ka").
uint16_t OrderOf(wchar_t folded) { return folded >= L'A' && folded <= L'Z' ? uint16_t(folded + 32) : uint16_t(folded); }

// The UTF-16 units of a UTF-8 text one at a time, exactly as
// String::ConvertUTF8ToUTF16 makes them for the entry points (so as the
// system receives the name), without a copy of the whole text.
class Units {
public:
    explicit Units(const char* text) : in_(reinterpret_cast<const unsigned char*>(text ? text : "")) {}
    // The bytes read so far of the text it was made with.
    size_t Offset(const char* text) const { return size_t(reinterpret_cast<const char*>(in_) - text); }
    // 0 at the end.
    wchar_t Next()
    {
        if (pending_) {
            wchar_t unit = pending_;
            pending_ = 0;
            return unit;
        }
        unsigned char lead = *in_;
        if (lead < 0xC0) {  // ASCII, and a stray continuation byte for itself
            if (lead)
                ++in_;
            return lead;
        }
        static const uint32_t marks[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
        static const uint32_t least[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
        int length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5 : 6;
        for (int i = 1; i < length; ++i)
            if (in_[i] == 0) {  // a NUL inside a sequence ends the text
                in_ += i;
                return 0;
            }
        uint32_t value = 0, offset = marks[length];
        for (int i = 0; i < length; ++i) {
            value = (value << 6) + in_[i];
            if (i > 0)
                offset = (offset << 6) + 0x80;
        }
        value -= offset;
        in_ += length;
        if (value < least[length])
            return 0xFFFD;
        if (value >= 0x10000 && value <= 0x10FFFF) {
            value -= 0x10000;
            pending_ = wchar_t(0xDC00 + (value & 0x3FF));
            return wchar_t(0xD800 + (value >> 10));
        }
        return value <= 0xFFFF ? wchar_t(value) : wchar_t(0xFFFD);
    }

private:
    const unsigned char* in_;
    wchar_t pending_ = 0;
};

int CompareUnits(const wchar_t* a, const wchar_t* b)
{
    const UpcaseTable& up = Upcase();
    for (;; ++a, ++b) {
        uint16_t ua = OrderOf(up[*a]), ub = OrderOf(up[*b]);
        if (ua != ub)
            return ua < ub ? -1 : 1;
        if (ua == 0)
            return 0;
    }
}

// The units of a that match prefix (its whole length), or -1.
int MatchUnits(const wchar_t* a, const wchar_t* prefix)
{
    const UpcaseTable& up = Upcase();
    int i = 0;
    for (; prefix[i]; ++i)
        if (up[a[i]] != up[prefix[i]])
            return -1;
    return i;
}

bool IsSeparatorUnit(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

// The part of a path after a prefix, separators collapsed, none at either end.
std::wstring Rest(const wchar_t* text)
{
    std::wstring rest;
    for (; *text; ++text) {
        if (IsSeparatorUnit(*text)) {
            if (!rest.empty() && rest.back() != L'\\')
                rest += L'\\';
        } else {
            rest += *text;
        }
    }
    if (!rest.empty() && rest.back() == L'\\')
        rest.pop_back();
    return rest;
}

// The final path the system gives an open handle, without "\\?\" (and
// "\\?\UNC\" as "\\"). Empty when it cannot be asked.
std::wstring FinalPath(HANDLE handle)
{
    std::vector<wchar_t> buffer(1024);
    DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (length == 0 || length >= buffer.size())
        return std::wstring();
    std::wstring path(buffer.data(), length);
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        return L"\\" + path.substr(7);
    if (path.compare(0, 4, L"\\\\?\\") == 0)
        return path.substr(4);
    return path;
}

enum class Resolved { found, missing, unknown };

// Opening follows a link at the item itself too, so a link anywhere on the
// way shows as a path elsewhere. Attributes alone cannot tell: Wine reports
// a link to a file as a plain file.
Resolved ResolveWide(const wchar_t* path, std::wstring* resolved)
{
    HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Resolved::missing : Resolved::unknown;
    }
    *resolved = FinalPath(handle);
    CloseHandle(handle);
    return resolved->empty() ? Resolved::unknown : Resolved::found;
}

std::string ToUTF8(const std::wstring& text)
{
    std::string out(text.size() * 3 + 1, '\0');
    int written = 0;
    String::ConvertUTF16ToUTF8(out.data(), int(out.size()), text.c_str(), int(text.size()), &written, nullptr);
    out.resize(size_t(written));
    return out;
}

}  // namespace

namespace File {

int CompareNames(const char* a, const char* b)
{
    const UpcaseTable& up = Upcase();
    Units unitsA(a), unitsB(b);
    for (;;) {
        uint16_t ua = OrderOf(up[unitsA.Next()]), ub = OrderOf(up[unitsB.Next()]);
        if (ua != ub)
            return ua < ub ? -1 : 1;
        if (ua == 0)
            return 0;
    }
}

bool NamesEqual(const char* a, const char* b) { return CompareNames(a, b) == 0; }

bool StartsWithName(const char* text, const char* prefix)
{
    const UpcaseTable& up = Upcase();
    Units unitsText(text), unitsPrefix(prefix);
    for (;;) {
        wchar_t wanted = unitsPrefix.Next();
        if (!wanted)
            return true;
        if (up[unitsText.Next()] != up[wanted])
            return false;
    }
}

std::string FoldName(const char* text)
{
    const UpcaseTable& up = Upcase();
    Units units(text);
    std::wstring folded;
    while (wchar_t unit = units.Next())
        folded += up[unit];
    return ToUTF8(folded);
}

bool GetResolvedPath(const char* path, std::string* resolved)
{
    WideString wide(path);
    std::wstring units;
    if (ResolveWide(wide, &units) != Resolved::found)
        return false;
    *resolved = ToUTF8(units);
    return true;
}

bool HasLinkBelow(const char* base, const char* path)
{
    std::string text = path ? path : "", top = base ? base : "";
    while (!top.empty() && (top.back() == '\\' || top.back() == '/'))
        top.pop_back();
    if (!StartsWithName(text.c_str(), top.c_str()))
        return true;
    // The prefix's bytes in the text, which may spell it otherwise.
    Units walked(text.c_str());
    for (Units prefix(top.c_str()); prefix.Next();)
        walked.Next();
    size_t at = walked.Offset(text.c_str());
    if (at < text.size() && text[at] != '\\' && text[at] != '/')
        return true;  // "C:\Dest2" does not lie below "C:\Dest"
    std::string asked = text.substr(0, at);
    while (at < text.size()) {
        size_t start = at;
        while (start < text.size() && (text[start] == '\\' || text[start] == '/'))
            ++start;
        size_t end = start;
        while (end < text.size() && text[end] != '\\' && text[end] != '/')
            ++end;
        if (start == end)
            break;
        asked += '\\';
        asked.append(text, start, end - start);
        at = end;
        FileInfo info{};
        if (!GetFileInfo(asked.c_str(), &info))
            return false;
        if (info.attributes & FileAttribute::ReparsePoint)
            return true;
    }
    return false;
}

bool IsReachedWithoutLinks(const char* base, const char* path, std::string* resolvedBase)
{
    WideString wideBase(base), widePath(path);
    int matched = MatchUnits(widePath, wideBase);
    if (matched < 0)
        return false;
    const wchar_t* after = widePath.Get() + matched;
    // "C:\Dest" is no prefix of "C:\Dest2".
    if (matched > 0 && *after && !IsSeparatorUnit(*after) && !IsSeparatorUnit(widePath.Get()[matched - 1]))
        return false;
    std::wstring rest = Rest(after);
    std::wstring top = wideBase.Get();
    while (top.size() > 1 && IsSeparatorUnit(top.back()) && top[top.size() - 2] != L':')
        top.pop_back();
    // Where nothing is, the nearest item that is on the way there tells.
    std::wstring item;
    for (;;) {
        std::wstring asked = rest.empty() ? top : IsSeparatorUnit(top.back()) ? top + rest : top + L'\\' + rest;
        Resolved found = ResolveWide(asked.c_str(), &item);
        if (found == Resolved::found)
            break;
        if (found == Resolved::unknown)
            return false;
        if (rest.empty())
            return true;
        size_t cut = rest.find_last_of(L'\\');
        rest = cut == std::wstring::npos ? std::wstring() : rest.substr(0, cut);
    }

    std::wstring start;
    if (resolvedBase && !resolvedBase->empty()) {
        WideString known(resolvedBase->c_str());
        start = known.Get();
    } else {
        if (ResolveWide(wideBase, &start) != Resolved::found)
            return false;
        if (resolvedBase)
            *resolvedBase = ToUTF8(start);
    }
    while (!start.empty() && IsSeparatorUnit(start.back()))
        start.pop_back();
    while (!item.empty() && IsSeparatorUnit(item.back()))
        item.pop_back();
    std::wstring expected = rest.empty() ? start : start + L'\\' + rest;
    return CompareUnits(item.c_str(), expected.c_str()) == 0;
}

}  // namespace File

}  // namespace Vardmoor
