#include "Win32/SkinResources.h"

#include <ole2.h>
#include <olectl.h>

#include <algorithm>
#include <cstring>

#include "Packages/Zorvak/ArchiveFormat.h"
#include "Win32/ComRelease.h"
#include "Win32/SkinArchive.h"

namespace Vardmoor {

namespace {

SkinFileLoader g_loader = TFileLoadFile;

std::string LocaleText(uint32_t code)
{
    const char text[5] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0};
    return text;
}

// The key as the manager writes it: at most 259 characters.
std::string MakeKey(const std::string& key)
{
    return key.size() > 259 ? key.substr(0, 259) : key;
}

}  // namespace

SkinFileLoader SetSkinFileLoader(SkinFileLoader loader)
{
    SkinFileLoader previous = g_loader;
    g_loader = loader ? loader : TFileLoadFile;
    return previous;
}

uint32_t SkinLocaleFallback(uint32_t code)
{
    switch (code) {
    case LocaleCode("enGB"): return LocaleCode("enUS");
    case LocaleCode("enHK"): return LocaleCode("zhTW");
    case LocaleCode("enSG"): return LocaleCode("zhCN");
    case LocaleCode("esMX"): return LocaleCode("esES");
    default: return 0;
    }
}

namespace {

using Zorvak::ReadLE16;
using Zorvak::ReadLE32;

// A BMP's claims: its headers, colour table and pixel rows all within the
// data. The loader takes them at their word: a 32-bit picture whose rows
// stop short of what its header says ends the process inside it, and a
// header cut short is filled from whatever its memory held.
bool ReadBmpSize(const uint8_t* in, size_t size, uint64_t* width, uint64_t* height)
{
    constexpr size_t FileHeader = 14;
    if (size < FileHeader + 4)
        return false;
    const uint64_t pixels = ReadLE32(in + 10);
    const uint32_t header = ReadLE32(in + 14);
    const bool core = header == 12;
    if ((!core && header < 40) || size - FileHeader < header)
        return false;
    int64_t w, h;
    uint32_t planes, bits, compression = 0, sizeImage = 0, colours = 0;
    if (core) {
        w = ReadLE16(in + 18);
        h = ReadLE16(in + 20);
        planes = ReadLE16(in + 22);
        bits = ReadLE16(in + 24);
    } else {
        w = int32_t(ReadLE32(in + 18));
        h = int32_t(ReadLE32(in + 22));
        planes = ReadLE16(in + 26);
        bits = ReadLE16(in + 28);
        compression = ReadLE32(in + 30);
        sizeImage = ReadLE32(in + 34);
        colours = ReadLE32(in + 46);
    }
    if (planes != 1 || w <= 0 || h == 0 || colours > 256 || (bits <= 8 && colours > (1u << bits)))
        return false;
    const bool bottomUp = h > 0;
    h = h < 0 ? -h : h;
    enum : uint32_t { Rgb = 0, Rle8 = 1, Rle4 = 2, BitFields = 3, AlphaBitFields = 6 };
    const uint64_t masks = header == 40 ? (compression == BitFields ? 12 : compression == AlphaBitFields ? 16 : 0) : 0;
    const uint64_t entries = colours ? colours : bits <= 8 ? (1u << bits) : 0;
    const uint64_t tables = FileHeader + header + masks + entries * (core ? 3 : 4);
    const uint64_t start = std::max(pixels, tables);
    uint64_t rows = 0;
    switch (compression) {
    case Rgb:
    case BitFields:
    case AlphaBitFields:
        if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            return false;
        rows = (uint64_t(w) * bits + 31) / 32 * 4 * uint64_t(h);
        break;
    case Rle8:
    case Rle4:
        // The runs are read up to the header's length of them.
        if (bits != (compression == Rle8 ? 8u : 4u) || !bottomUp || sizeImage == 0)
            return false;
        rows = sizeImage;
        break;
    default:
        return false;
    }
    if (pixels < FileHeader + header || start > size || rows > size - start)
        return false;
    *width = uint64_t(w);
    *height = uint64_t(h);
    return true;
}

// A JPEG's frame size, from a walk of the whole stream as a decoder reads
// it: every marker segment by its length, and each scan's entropy-coded data
// up to the first marker that is neither a stuffed 0 nor a restart. The
// stream must hold exactly one frame, before its first scan, at most
// MaxSkinJpegScans scans and its end marker. Bytes between segments, a marker
// this walk does not know and a length that does not fit refuse it: a
// decoder skips such bytes (a stuffed "FF 00" among them) to the next marker
// it finds, and would take a frame hidden there.
bool ReadJpegSize(const uint8_t* in, size_t size, uint64_t* width, uint64_t* height)
{
    enum : uint8_t { Dht = 0xC4, Jpg = 0xC8, Dac = 0xCC, Eoi = 0xD9, Sos = 0xDA, Dnl = 0xDC, Dri = 0xDD, App0 = 0xE0,
                     App15 = 0xEF, Com = 0xFE };
    bool framed = false;
    uint32_t scans = 0;
    for (size_t at = 2;;) {
        // 0xFF, any fill bytes 0xFF, the code.
        if (at >= size || in[at] != 0xFF)
            return false;
        while (at < size && in[at] == 0xFF)
            ++at;
        if (at >= size)
            return false;
        const uint8_t marker = in[at++];
        if (marker == Eoi)
            return framed && scans > 0;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != Dht && marker != Jpg && marker != Dac;
        // The segments a decoder reads: frames, coding tables, a scan,
        // quantisation tables, the line count, the restart interval,
        // application data and comments.
        const bool known = frame || marker == Dht || marker == Dac || (marker >= Sos && marker <= Dri) ||
                           (marker >= App0 && marker <= App15) || marker == Com;
        if (!known || size - at < 2)
            return false;
        const size_t length = size_t(in[at]) << 8 | in[at + 1];
        if (length < 2 || length > size - at)
            return false;
        const uint8_t* body = in + at + 2;
        const size_t bodyLength = length - 2;
        at += length;
        if (frame) {
            // A second frame, before a scan or after one.
            if (framed || bodyLength < 6)
                return false;
            const uint32_t components = body[5];
            *height = uint64_t(body[1]) << 8 | body[2];
            *width = uint64_t(body[3]) << 8 | body[4];
            // A height of 0 is given later, past the check.
            if (*width == 0 || *height == 0 || components < 1 || components > 4 || bodyLength != 6 + 3 * components)
                return false;
            framed = true;
        } else if ((marker == Dnl || marker == Dri) && bodyLength != 2) {
            return false;
        } else if (marker == Sos) {
            if (!framed || ++scans > MaxSkinJpegScans || bodyLength < 1 || body[0] < 1 || body[0] > 4 ||
                bodyLength != 4 + 2 * size_t(body[0]))
                return false;
            // The entropy-coded data: 0xFF before a 0 is a byte of it, before
            // a restart marker a boundary within it; fill bytes may come first.
            for (;;) {
                const void* found = at < size ? std::memchr(in + at, 0xFF, size - at) : nullptr;
                if (!found)
                    return false;
                at = size_t(static_cast<const uint8_t*>(found) - in);
                size_t code = at + 1;
                while (code < size && in[code] == 0xFF)
                    ++code;
                if (code >= size)
                    return false;
                if (in[code] != 0x00 && (in[code] < 0xD0 || in[code] > 0xD7))
                    break;
                at = code + 1;
            }
        }
    }
}

// Whether the data is a BMP or JPEG whose header's claims hold and whose
// picture fits the screen, as every skin image must (a skinned window is
// as large as its background): what the loader would make of anything else
// is not known before it has made it, at whatever size the data claims.
bool ClaimsFit(const uint8_t* in, size_t size)
{
    uint64_t width = 0, height = 0;
    const bool read = size >= 2 && ((in[0] == 'B' && in[1] == 'M' && ReadBmpSize(in, size, &width, &height)) ||
                                    (in[0] == 0xFF && in[1] == 0xD8 && ReadJpegSize(in, size, &width, &height)));
    return read && width <= uint64_t(std::max(0, GetSystemMetrics(SM_CXSCREEN))) &&
           height <= uint64_t(std::max(0, GetSystemMetrics(SM_CYSCREEN)));
}

}  // namespace

HBITMAP DecodeSkinImage(const void* data, size_t size, bool dibSection, HBITMAP* pictureHandle)
{
    if (pictureHandle)
        *pictureHandle = nullptr;
    if (!data || size == 0 || size >= 0x7FFFFFFF || !ClaimsFit(static_cast<const uint8_t*>(data), size))
        return nullptr;
    // One byte more than the data, zero-filled: the loader may read a byte
    // past the end.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size + 1);
    if (!block)
        return nullptr;
    void* bytes = GlobalLock(block);
    if (!bytes) {
        GlobalFree(block);
        return nullptr;
    }
    std::memcpy(bytes, data, size);
    GlobalUnlock(block);

    IPicture* picture = nullptr;
    {
        ComRelease<IStream> stream;
        if (FAILED(CreateStreamOnHGlobal(block, FALSE, &stream.pointer)) || !stream.pointer) {
            GlobalFree(block);
            return nullptr;
        }
        if (FAILED(OleLoadPicture(stream.pointer, 0, FALSE, IID_IPicture, reinterpret_cast<void**>(&picture))))
            picture = nullptr;
    }  // the stream goes before its block
    GlobalFree(block);
    if (!picture)
        return nullptr;

    HBITMAP copy = nullptr;
    OLE_HANDLE handle = 0;
    SHORT type = PICTYPE_UNINITIALIZED;
    if (SUCCEEDED(picture->get_Type(&type)) && type == PICTYPE_BITMAP && SUCCEEDED(picture->get_Handle(&handle)) &&
        handle) {
        HBITMAP own = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(handle));
        if (pictureHandle)
            *pictureHandle = own;
        // Never LR_COPYRETURNORG: the original dies with the picture below.
        copy = static_cast<HBITMAP>(CopyImage(own, IMAGE_BITMAP, 0, 0, dibSection ? LR_CREATEDIBSECTION : 0));
        if (copy == own)
            copy = nullptr;
    }
    picture->Release();
    return copy;
}

CSkinResMng::CSkinResMng() : locale(0) {}

CSkinResMng::~CSkinResMng()
{
    Clear();
}

void CSkinResMng::Clear()
{
    for (auto& [key, entry] : byKey) {
        if (entry->bitmap)
            DeleteObject(entry->bitmap);
        delete entry;
    }
    byKey.clear();
    byBitmap.clear();
}

void CSkinResMng::SetLocale(uint32_t code)
{
    locale = code;
}

void CSkinResMng::SetLocaleFromText(const char* text)
{
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t c = text ? uint8_t(text[i]) : 0;
        code = (code << 8) | c;
        if (!c)
            text = nullptr;  // nothing is read past the end
    }
    locale = code;
}

HBITMAP CSkinResMng::Hit(const std::string& key)
{
    auto found = byKey.find(key);
    if (found == byKey.end())
        return nullptr;
    ++found->second->useCount;
    return found->second->bitmap;
}

const CSkinResMng::Entry* CSkinResMng::FindEntry(const char* key) const
{
    auto found = byKey.find(key ? key : "");
    return found == byKey.end() ? nullptr : found->second;
}

HBITMAP CSkinResMng::GetSkinBitmap(const char* name, uint32_t code, bool dibSection)
{
    if (!name)
        return nullptr;
    if (!code)
        code = locale ? locale : LocaleEnUS;

    ArchiveHandle archive = GetSkinArchive()->handle;
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    std::string key;
    uint32_t found = 0;
    bool loaded = false;
    // The code, then its one fixed fallback; a cache hit ends the search.
    for (uint32_t candidate : {code, SkinLocaleFallback(code)}) {
        if (!candidate)
            break;
        key = MakeKey(LocaleText(candidate) + "/" + name);
        if (HBITMAP cached = Hit(key))
            return cached;
        if (archive && g_loader(key.c_str(), archive, &buffer, &size)) {
            loaded = true;
            found = candidate;
            break;
        }
    }
    if (!loaded) {
        key = MakeKey(name);
        if (HBITMAP cached = Hit(key))
            return cached;
        if (!archive || !g_loader(key.c_str(), archive, &buffer, &size))
            return nullptr;
    }
    HBITMAP bitmap = size ? DecodeSkinImage(buffer, size, dibSection) : nullptr;
    TFileUnloadFile(buffer);
    if (!bitmap)
        return nullptr;
    Entry* entry = new Entry{name, key, found, bitmap, 1, dibSection};
    byKey[key] = entry;
    byBitmap[bitmap] = entry;
    return bitmap;
}

}  // namespace Vardmoor
