// Names as the file system compares them: what a check needs to know that
// two texts name one item.
#include <vector>

#include "System/File/FileLocal.h"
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
    return FileLocal::Utf8Of(folded);
}

}  // namespace File

namespace FileLocal {

int MatchNameUnits(const wchar_t* text, const wchar_t* prefix)
{
    const UpcaseTable& up = Upcase();
    int i = 0;
    for (; prefix[i]; ++i)
        if (up[text[i]] != up[prefix[i]])
            return -1;
    return i;
}

bool NameUnitsEqual(const wchar_t* a, const wchar_t* b)
{
    const UpcaseTable& up = Upcase();
    for (;; ++a, ++b) {
        if (up[*a] != up[*b])
            return false;
        if (!*a)
            return true;
    }
}

std::string Utf8Of(const std::wstring& text)
{
    // Sized to what the units can make, not three bytes each: the folded
    // names a run keeps for every item it plans are mostly ASCII.
    size_t bound = 1;
    for (wchar_t unit : text)
        bound += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    std::string out(bound, '\0');
    int written = 0;
    String::ConvertUTF16ToUTF8(out.data(), int(out.size()), text.c_str(), int(text.size()), &written, nullptr);
    out.resize(size_t(written));
    return out;
}

}  // namespace FileLocal

}  // namespace Vardmoor
