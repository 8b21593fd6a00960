#include "Win32/SkinResources.h"

#include <ole2.h>
#include <olectl.h>

#include <cstring>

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

HBITMAP DecodeSkinImage(const void* data, size_t size, bool dibSection, HBITMAP* pictureHandle)
{
    if (pictureHandle)
        *pictureHandle = nullptr;
    if (!data || size == 0 || size >= 0x7FFFFFFF)
        return nullptr;
    // Wine's loader takes a BMP whose headers are cut short and fills what is
    // missing from whatever its memory held, so the result varies: such data
    // is no picture.
    const uint8_t* in = static_cast<const uint8_t*>(data);
    if (size >= 2 && in[0] == 'B' && in[1] == 'M') {
        const size_t fileHeader = 14;
        if (size < fileHeader + 4)
            return nullptr;
        const uint32_t infoHeader = in[14] | in[15] << 8 | in[16] << 16 | uint32_t(in[17]) << 24;
        if (infoHeader < 12 || size - fileHeader < infoHeader)
            return nullptr;
    }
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
