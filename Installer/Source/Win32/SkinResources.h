// A skinned dialog's images: found by name in the skin archive under the
// dialog's locale, with fixed locale fallbacks and then the bare name,
// decoded (JPEG, BMP and whatever else OleLoadPicture reads) into bitmaps the
// manager owns and caches until it is cleared.
//
// Every bitmap handed out belongs to the manager: callers and child controls
// never delete it, and it lives until Clear (or the destructor). Images read
// through GetSkinArchive()->handle; a null handle finds nothing.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

// Four-character codes: the first character is the most significant byte.
constexpr uint32_t LocaleCode(const char (&text)[5])
{
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}
constexpr uint32_t LocaleEnUS = 0x656E5553;

class CSkinResMng {
public:
    struct Entry {
        std::string name;  // as asked for, e.g. "main_backgnd.jpg"
        std::string key;   // as found: "enUS/main_backgnd.jpg" or the bare name
        uint32_t locale;   // the code the image came from; 0 for the bare name
        HBITMAP bitmap;
        uint32_t useCount;  // 1 when cached, +1 on every hit
        bool dibSection;
    };

    CSkinResMng();
    virtual ~CSkinResMng();
    CSkinResMng(const CSkinResMng&) = delete;
    CSkinResMng& operator=(const CSkinResMng&) = delete;

    // Deletes every cached bitmap and forgets every entry.
    void Clear();
    // 0 means the default, enUS.
    void SetLocale(uint32_t code);
    uint32_t GetLocale() const { return locale; }
    // The first four characters of the text (fewer leave the rest 0; null
    // stores 0).
    void SetLocaleFromText(const char* text);
    // The image's bitmap, or null when it is under no candidate key, is
    // empty or does not decode. A decode failure tries no further key.
    // Locale 0 takes the manager's.
    HBITMAP GetSkinBitmap(const char* name, uint32_t locale = 0, bool dibSection = false);

    // The cache entry found under the key; null when none.
    const Entry* FindEntry(const char* key) const;
    size_t EntryCount() const { return byKey.size(); }

private:
    // The cached bitmap under the key, its use count raised; null when none.
    HBITMAP Hit(const std::string& key);

    std::map<std::string, Entry*> byKey;
    std::map<HBITMAP, Entry*> byBitmap;
    uint32_t locale;
};

// The fallback locale of the four that have one (enGB, enHK, enSG, esMX);
// 0 for every other code.
uint32_t SkinLocaleFallback(uint32_t code);

// The most scans a skin JPEG may have: encoders write about ten for a
// progressive picture and one to four for a sequential one, and each costs
// the decoder a pass over the picture (one of the screen's size in thousands
// of small scans held start-up for 16 to 24 s).
constexpr uint32_t MaxSkinJpegScans = 100;

// A new bitmap decoded from image data, never the picture's own handle (which
// dies with the picture): a DIB section when dibSection is set. Null for no
// data, a size of 0 or data the picture loader refuses. COM must be
// initialised on the thread. When pictureHandle is given it receives the
// picture's handle, released before the return (for tests). JPEG and BMP
// data alone reach the loader, and only when what they claim holds and
// their picture fits the screen: a JPEG is walked whole as a decoder reads
// it, and must hold one frame, before its scans, at most MaxSkinJpegScans
// scans and its end.
HBITMAP DecodeSkinImage(const void* data, size_t size, bool dibSection, HBITMAP* pictureHandle = nullptr);

// Test seam: the loader the managers read the skin archive with, default
// TFileLoadFile. Returns the previous one; null restores the default.
using SkinFileLoader = bool (*)(const char* name, ArchiveHandle archive, uint8_t** buffer, uint32_t* size);
SkinFileLoader SetSkinFileLoader(SkinFileLoader loader);

}  // namespace Vardmoor
