/*
 * Tests how skin images are decoded from JPEG and BMP data and how the manager looks them up,
 * caches them and frees them. Small helpers build damaged or resized pictures byte by byte from
 * stored samples, so a case differs from good data in one chosen respect. Decoding tests hand such
 * data straight to the decoder. Lookup tests write an archive, put it in the process-wide skin
 * archive handle and swap in a loader that records the keys it is asked for. Both globals are
 * shared by the whole process, so a test that changes them must restore them before it ends.
 */
#include "Win32/SkinResources.h"

#include <gtest/gtest.h>

#include <ole2.h>
#include <olectl.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "TestSupport/InstallerTestSupport.h"
#include "TestSupport/TestSupport.h"
#include "Win32/SkinArchive.h"
#include "Win32/WindowTestSupport.h"

using namespace Vardmoor;
using WindowTest::JpegSegment;
using WindowTest::JpegWithHiddenFrame;
using WindowTest::ResizedJpegFrame;
using WindowTest::SkinImage;
using WindowTest::SolidBmp;

namespace {

// Returns -1 x -1 for a null handle or one GetObjectW cannot describe, a size no bitmap has, so a
// failed decode shows up in a size comparison or a message without a separate check.
SIZE BitmapSize(HBITMAP bitmap)
{
    BITMAP facts = {};
    if (!bitmap || GetObjectW(bitmap, sizeof facts, &facts) != sizeof facts)
        return SIZE{-1, -1};
    return SIZE{facts.bmWidth, facts.bmHeight};
}

// What ImageMagick's identify reads in the data file.
SIZE IdentifiedSize(const std::string& name)
{
    // Both numbers must parse, otherwise the result is -1 x -1. An independent tool supplies the
    // expected size, so the decoder is not measured against its own header reading.
    SIZE size = {-1, -1};
    std::string text = WindowTest::RunX("identify -format '%w %h' " + TestSupport::Quoted(TestSupport::DataPath("skin\\" + name)));
    if (sscanf(text.c_str(), "%ld %ld", &size.cx, &size.cy) != 2)
        return SIZE{-1, -1};
    return size;
}

// A COLORREF is 0x00BBGGRR, so expected values have red in the lowest byte. The bitmap is selected
// out again before the context is deleted: a bitmap still selected into a context cannot be
// deleted by the caller.
COLORREF PixelOf(HBITMAP bitmap, int x, int y)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, bitmap);
    COLORREF pixel = GetPixel(dc, x, y);
    SelectObject(dc, previous);
    DeleteDC(dc);
    return pixel;
}

// Drops bytes from the end; the count must not exceed the data's size, as the subtraction is
// unsigned.
std::string Cut(const std::string& data, size_t bytes)
{
    return data.substr(0, data.size() - bytes);
}

// Overwrites four bytes in place, lowest first: 0x7FFFFFF0 is stored as F0 FF FF 7F. All four
// positions from the offset on must already exist, because the string is not grown.
std::string WithLE32(std::string data, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        data[at + i] = char(value >> (8 * i));
    return data;
}

// Changes the first occurrence only. A pattern that is empty or not found gives an empty string
// instead of the unchanged data, so a test that asserts its data is not empty notices that the
// edit did not happen.
std::string Replaced(std::string data, const std::string& what, const std::string& with)
{
    const size_t at = data.find(what);
    return at == std::string::npos || what.empty() ? "" : data.replace(at, what.size(), with);
}

// The background JPEG with its frame header claiming another size; the
// loader decodes what data there is at the size claimed.
std::string JpegClaiming(int width, int height)
{
    // Only the baseline frame segment (marker 0xC0) is exchanged; tables and scan data stay those
    // of the original picture.
    const std::string data = SkinImage("main_backgnd.jpg"), frame = JpegSegment(data, 0xC0);
    return Replaced(data, frame, ResizedJpegFrame(frame, width, height));
}

// The JPEG with its last scan given that many more times before its end.
std::string WithScansAdded(const std::string& jpeg, size_t copies)
{
    // Copies run from the last scan marker up to the end marker, so each brings its scan header
    // and coded data. They go in before the end marker, since a walk stops there and would not
    // count scans placed after it.
    const size_t end = jpeg.rfind("\xFF\xD9"), last = jpeg.rfind("\xFF\xDA");
    if (end == std::string::npos || last == std::string::npos || last > end)
        return "";
    std::string scans;
    for (size_t i = 0; i < copies; ++i)
        scans += jpeg.substr(last, end - last);
    return jpeg.substr(0, end) + scans + jpeg.substr(end);
}

// Counts the byte pair FF DA without walking segments. Coded data cannot add false matches,
// because a 0xFF data byte there is followed by a stuffed 0.
size_t ScanCount(const std::string& jpeg)
{
    size_t count = 0;
    for (size_t at = jpeg.find("\xFF\xDA"); at != std::string::npos; at = jpeg.find("\xFF\xDA", at + 2))
        ++count;
    return count;
}

// The peak working set is a high-water mark for the whole process and does not fall when memory is
// released, so callers need a reading from before the work to compare with.
PROCESS_MEMORY_COUNTERS MemoryCounters()
{
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters;
}

// The keys the managers ask the skin archive for, in order.
std::vector<std::string> g_asked;
// The key is recorded before the load, so misses are listed as well as finds. A cache hit never
// gets here, which is how the tests tell a cached answer from a fresh read.
bool CountingLoader(const char* name, ArchiveHandle archive, uint8_t** buffer, uint32_t* size)
{
    g_asked.push_back(name);
    return TFileLoadFile(name, archive, buffer, size);
}

// A skin archive of the given files as the process's, every key it is asked
// recorded; the record and the loader are put back after.
class SkinResMng : public ::testing::Test {
protected:
    // Must be called at the start of a test body. The globals are replaced only after the archive
    // has opened, which is why a null archive_ tells TearDown that there is nothing to restore.
    void Open(const InstallerTest::Files& files)
    {
        ASSERT_TRUE(TestSupport::HaveTestData());
        ASSERT_TRUE(InstallerTest::WriteArchive(folder_ / "SkinUpdater.zvk", files));
        ASSERT_TRUE(TFileOpenArchive((folder_ / "SkinUpdater.zvk").c_str(), 0, 0, &archive_));
        previous_ = GetSkinArchive()->handle;
        GetSkinArchive()->handle = archive_;
        previousLoader_ = SetSkinFileLoader(CountingLoader);
        // The record is a global that outlives each test, so keys left by an earlier one are
        // dropped here.
        g_asked.clear();
    }
    void TearDown() override
    {
        if (!archive_)
            return;
        // The old loader and handle go back before the archive is closed, so the shared handle
        // never names a closed archive. Managers are locals of the test bodies and are already
        // gone by now.
        SetSkinFileLoader(previousLoader_);
        GetSkinArchive()->handle = previous_;
        TFileCloseArchive(archive_);
    }

    TestSupport::ScratchFolder folder_{"SkinResources"};
    ArchiveHandle archive_ = nullptr;
    ArchiveHandle previous_ = nullptr;
    SkinFileLoader previousLoader_ = nullptr;
};

using Keys = std::vector<std::string>;

}  // namespace

TEST(SkinResources, DecodesJpegAndBmpIntoBitmapsOfTheirOwn)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    // The list mixes plain JPEG and BMP data with a 32-bit and a run-length BMP, which take
    // different branches when the size of the pixel data is worked out.
    for (const char* name : {"main_backgnd.jpg", "progressbar.bmp", "btn_ok_normal.jpg", "alpha32.bmp", "rle8.bmp"}) {
        SCOPED_TRACE(name);
        const std::string data = SkinImage(name);
        ASSERT_FALSE(data.empty());
        for (bool dibSection : {false, true}) {
            SCOPED_TRACE(dibSection ? "DIB section" : "device bitmap");
            HBITMAP original = nullptr;
            HBITMAP bitmap = DecodeSkinImage(data.data(), data.size(), dibSection, &original);
            ASSERT_NE(bitmap, nullptr);
            EXPECT_NE(bitmap, original) << "the copy, never the picture's own handle";
            // The picture is released: its handle is gone, the copy stays.
            EXPECT_EQ(GetObjectType(original), 0u);
            const SIZE size = BitmapSize(bitmap), identified = IdentifiedSize(name);
            EXPECT_EQ(size.cx, identified.cx);
            EXPECT_EQ(size.cy, identified.cy);
            // GetObjectW fills a whole DIBSECTION only for a DIB section; for a device bitmap it
            // fills just the smaller BITMAP part. The returned byte count therefore tells the two
            // kinds apart.
            DIBSECTION dib = {};
            EXPECT_EQ(GetObjectW(bitmap, sizeof dib, &dib) == sizeof dib, dibSection);
            // Success shows that the copy is still a live object after the picture's release and
            // that the caller is the one to delete it.
            EXPECT_TRUE(DeleteObject(bitmap));
        }
    }
}

TEST(SkinResources, BmpDataUnderAJpegNameKeepsItsExactColours)
{
    // The decoder sees only bytes, never a name, and picks the format by the first two. BMP pixels
    // are stored without loss, so colours can be compared exactly, which JPEG data would not
    // allow.
    ASSERT_TRUE(TestSupport::HaveTestData());
    const std::string data = SkinImage("btn_cancel_normal.jpg");
    HBITMAP bitmap = DecodeSkinImage(data.data(), data.size(), false);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(PixelOf(bitmap, 0, 0), 0xFF00FFu);
    EXPECT_EQ(PixelOf(bitmap, 110, 32), 0xFF00FFu);
    EXPECT_EQ(PixelOf(bitmap, 55, 16), 0x3030C0u) << "#C03030 as 0x00BBGGRR";
    DeleteObject(bitmap);
    const std::string yellow = SkinImage("key_yellow.jpg");
    bitmap = DecodeSkinImage(yellow.data(), yellow.size(), true);
    ASSERT_NE(bitmap, nullptr);
    // Yellow is #FFFF00, which as 0x00BBGGRR has blue 0 in the high byte and reads 0x00FFFF.
    EXPECT_EQ(PixelOf(bitmap, 15, 5), 0x00FFFFu);
    DeleteObject(bitmap);
}

TEST(SkinResources, DataThatIsNoPictureDecodesToNothing)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    const std::string corrupt = SkinImage("corrupt.jpg");
    ASSERT_FALSE(corrupt.empty());
    // Valid data, used below with a size of 0 so that the size alone can be the reason for the
    // refusal.
    const std::string good = SkinImage("main_backgnd.jpg");
    // The cuts follow the BMP layout. Headers take 14 + 40 = 54 bytes, so the 100 x 50 picture at
    // 32 bits cut to 54 lacks all its 20,000 bytes of rows. At 24 bits a row is (100 * 24 + 31) /
    // 32 * 4 = 300 bytes, so cutting 300 removes exactly one. Offset 10 holds where the rows start
    // and offset 18 the width.
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"corrupt JPEG", corrupt},
        {"one byte", "x"},
        {"text", "not a picture at all"},
        {"the first half of a BMP's header", SkinImage("one_pixel.bmp").substr(0, 7)},
        {"a BMP cut inside its info header", SkinImage("one_pixel.bmp").substr(0, 30)},
        // The loader reads the rows the header claims: a 32-bit BMP of its
        // headers alone ended the process inside it.
        {"a 32-bit BMP of its headers alone", SolidBmp(100, 50, 0x305080, 32).substr(0, 54)},
        {"a 32-bit BMP with bit fields, a byte short", Cut(SkinImage("alpha32.bmp"), 1)},
        {"a 24-bit BMP a row short", Cut(SolidBmp(100, 50, 0x305080), 300)},
        {"a run-length BMP cut inside its runs", Cut(SkinImage("rle8.bmp"), 10)},
        {"a BMP whose rows start past its end", WithLE32(SkinImage("one_pixel.bmp"), 10, 0x7FFFFFF0)},
        {"a BMP of no width", WithLE32(SkinImage("one_pixel.bmp"), 18, 0)},
        {"a JPEG frame of no height", JpegClaiming(530, 0)},
        // Skin images are JPEG or BMP; other data the loader may take is not
        // checked, so it is no picture.
        {"PNG data", SkinImage("png_data.jpg")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DecodeSkinImage(c.data.data(), c.data.size(), false), nullptr);
    }
    EXPECT_EQ(DecodeSkinImage(good.data(), 0, false), nullptr) << "size 0";
    // The size is not 0 here, so it is the null pointer that has to be caught before any byte is
    // read.
    EXPECT_EQ(DecodeSkinImage(nullptr, 10, false), nullptr);
}

// A picture larger than the screen is no skin image (a skinned window is
// as large as its background): it is refused by its header's word before
// the loader sizes anything. A frame of 4,287 x 18,603 took the loader to
// about 850 MiB before the windows' own check refused what it made.
TEST(SkinResources, PicturesLargerThanTheScreenAreRefusedBeforeTheyAreDecoded)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    // Cases are built from the current screen's size, so the edge between accepted and refused is
    // exact on whatever display runs the test.
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    ASSERT_GT(cx, 0);
    // The limit is inclusive: a picture of exactly cx by cy decodes, and one more pixel in either
    // direction is refused. Top-down BMPs store a negative height, so they also check that its
    // absolute value is what gets compared.
    const struct {
        const char* what;
        std::string data;
        bool decodes;
    } cases[] = {
        {"a JPEG of 4,287 x 18,603", JpegClaiming(4287, 18603), false},
        {"a JPEG as large as the screen", JpegClaiming(cx, cy), true},
        {"a JPEG a pixel wider", JpegClaiming(cx + 1, cy), false},
        {"a JPEG a pixel taller", JpegClaiming(cx, cy + 1), false},
        {"a 1600 x 1200 JPEG", SkinImage("oversized.jpg"), false},
        {"a 32-bit BMP as large as the screen, top down", SolidBmp(cx, cy, 0x305080, 32, true), true},
        {"a 24-bit BMP a pixel wider", SolidBmp(cx + 1, cy, 0x305080), false},
        {"a 32-bit BMP a pixel taller, top down", SolidBmp(cx, cy + 1, 0x305080, 32, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.data.empty());
        const PROCESS_MEMORY_COUNTERS before = MemoryCounters();
        HBITMAP bitmap = DecodeSkinImage(c.data.data(), c.data.size(), false);
        const PROCESS_MEMORY_COUNTERS after = MemoryCounters();
        // The peak may already be high from earlier work, so the limit is the larger of the old
        // peak and the old working set plus 64 MiB. With a peak of 300 MiB and a working set of
        // 280, the limit is 344; with a working set of 100 it stays 300.
        EXPECT_LE(after.PeakWorkingSetSize, std::max<SIZE_T>(before.PeakWorkingSetSize, before.WorkingSetSize + (64 << 20)));
        ASSERT_EQ(bitmap != nullptr, c.decodes);
        if (bitmap) {
            const SIZE size = BitmapSize(bitmap);
            // Each case that decodes claims exactly the screen's size. An accepted case of another
            // size would need its own expected numbers here.
            EXPECT_EQ(size.cx, cx);
            EXPECT_EQ(size.cy, cy);
            DeleteObject(bitmap);
        }
    }
}

// The whole stream is walked as a decoder reads it: a frame is taken only
// where a decoder takes it, once, before the scans, and no larger than the
// screen; the scans are bounded. Where the walk cannot follow what a decoder
// would do (a stuffed "FF 00" between segments, a marker it does not know),
// the picture is refused. A frame hidden after "FF 00" passed the check
// before, and the decoder made a picture of the hidden frame's size.
TEST(SkinResources, JpegStreamsAreWalkedAsADecoderReadsThem)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    const int cx = GetSystemMetrics(SM_CXSCREEN), cy = GetSystemMetrics(SM_CYSCREEN);
    const std::string baseline = SkinImage("main_backgnd.jpg"), progressive = SkinImage("progressive.jpg");
    const std::string frame = JpegSegment(baseline, 0xC0), progressiveFrame = JpegSegment(progressive, 0xC2);
    // A frame segment of 19 bytes is the marker (2), the length (2), six fixed bytes and three for
    // each of three components. The check also stops the test if a segment was not found, before
    // the edits below depend on it.
    ASSERT_EQ(frame.size(), 19u);
    ASSERT_EQ(progressiveFrame.size(), 19u);
    const size_t scans = ScanCount(progressive);
    // Makes sure the progressive sample really has several scans. The count is then subtracted
    // from the bound: with 10 scans, 90 copies reach 100 and are accepted, and 91 make 101 and are
    // refused.
    ASSERT_GE(scans, 5u);
    const std::string end = "\xFF\xD9";
    // Each refused case breaks one rule of the walk. Trailing bytes are accepted because the walk
    // returns at the end marker. A hidden frame of the picture's own size is refused for the stray
    // bytes before it, not for its size. The cut segment keeps 10 of the frame's 19 bytes: its
    // length says 17 while only 8 remain after the marker.
    const struct {
        const char* what;
        std::string data;
        bool decodes;
    } cases[] = {
        {"a sequential picture", baseline, true},
        {"a progressive picture", progressive, true},
        {"a restart marker after every block", SkinImage("restarts.jpg"), true},
        {"bytes after its end", baseline + "trailing bytes", true},
        {"a frame hidden after FF 00, past the screen", JpegWithHiddenFrame(baseline, cx + 1, cy), false},
        {"a frame hidden after FF 00, of the picture's size", JpegWithHiddenFrame(baseline, 530, 420), false},
        {"a second frame", Replaced(baseline, frame, frame + frame), false},
        {"a frame after a scan", Replaced(baseline, end, frame + end), false},
        {"the frame only after the scans", Replaced(Replaced(progressive, progressiveFrame, ""), end,
                                                    progressiveFrame + end), false},
        {"a progressive frame past the screen", Replaced(progressive, progressiveFrame,
                                                         ResizedJpegFrame(progressiveFrame, cx, cy + 1)), false},
        {"as many scans as the bound", WithScansAdded(progressive, MaxSkinJpegScans - scans), true},
        {"a scan more than the bound", WithScansAdded(progressive, MaxSkinJpegScans - scans + 1), false},
        {"bytes between segments", Replaced(baseline, frame, "x" + frame), false},
        {"a marker of no segment a decoder reads", Replaced(baseline, frame, "\xFF\xDE\x00\x02" + frame), false},
        {"a segment past the data", baseline.substr(0, baseline.find(frame) + 10), false},
        {"no end", baseline.substr(0, baseline.size() - 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.data.empty());
        HBITMAP bitmap = DecodeSkinImage(c.data.data(), c.data.size(), false);
        // For a refused picture the message prints -1 x -1; for one wrongly accepted it shows the
        // size the decoder made, which tells which frame it took.
        EXPECT_EQ(bitmap != nullptr, c.decodes) << "a picture of " << BitmapSize(bitmap).cx << " x "
                                                << BitmapSize(bitmap).cy;
        if (bitmap)
            DeleteObject(bitmap);
    }
}

TEST(SkinResources, LocaleCodes)
{
    // The letters are e 0x65, n 0x6E, U 0x55 and S 0x53, with the first in the highest byte.
    EXPECT_EQ(LocaleCode("enUS"), 0x656E5553u);
    EXPECT_EQ(SkinLocaleFallback(LocaleCode("enGB")), LocaleCode("enUS"));
    EXPECT_EQ(SkinLocaleFallback(LocaleCode("enHK")), LocaleCode("zhTW"));
    EXPECT_EQ(SkinLocaleFallback(LocaleCode("enSG")), LocaleCode("zhCN"));
    EXPECT_EQ(SkinLocaleFallback(LocaleCode("esMX")), LocaleCode("esES"));
    // A locale without a fallback gives 0, which makes the lookup go straight on to the bare name.
    EXPECT_EQ(SkinLocaleFallback(LocaleCode("enUS")), 0u);
    EXPECT_EQ(SkinLocaleFallback(LocaleCode("deDE")), 0u);

    CSkinResMng manager;
    EXPECT_EQ(manager.GetLocale(), 0u);
    manager.SetLocaleFromText("deDE, the rest ignored");
    EXPECT_EQ(manager.GetLocale(), LocaleCode("deDE"));
    // The letters f (0x66) and r (0x72) fill the two high bytes. The terminator ends the reading
    // and the two low bytes become 0.
    manager.SetLocaleFromText("fr");
    EXPECT_EQ(manager.GetLocale(), 0x66720000u) << "nothing read past the end";
    // Null replaces the earlier code with 0 instead of leaving it, so later lookups use the enUS
    // default.
    manager.SetLocaleFromText(nullptr);
    EXPECT_EQ(manager.GetLocale(), 0u);
}

TEST_F(SkinResMng, EachLocaleTriesItsKeysInOrder)
{
    // Files are stored with a backslash while the manager asks with a forward slash, so finding
    // them also depends on the archive treating both as the same separator.
    Open({{"pref_backgnd.jpg", SkinImage("pref_backgnd.jpg")},
          {"enUS\\main_backgnd.jpg", SkinImage("main_backgnd.jpg")},
          {"zhTW\\main_backgnd.jpg", SkinImage("main_backgnd_patchnote.jpg")}});
    // The keys are the locale's own, its fallback's if it has one, then the bare name, and the
    // list ends at the first find. enSG finds nothing although enUS and zhTW hold the image,
    // because only zhCN is its fallback. An empty locale text stores 0, which is looked up as
    // enUS.
    struct Case {
        const char* locale;
        const char* name;
        Keys asked;
        const char* foundUnder;
    } cases[] = {
        {"enGB", "pref_backgnd.jpg", {"enGB/pref_backgnd.jpg", "enUS/pref_backgnd.jpg", "pref_backgnd.jpg"},
         "pref_backgnd.jpg"},
        {"enGB", "main_backgnd.jpg", {"enGB/main_backgnd.jpg", "enUS/main_backgnd.jpg"}, "enUS/main_backgnd.jpg"},
        {"enHK", "main_backgnd.jpg", {"enHK/main_backgnd.jpg", "zhTW/main_backgnd.jpg"}, "zhTW/main_backgnd.jpg"},
        {"enSG", "main_backgnd.jpg", {"enSG/main_backgnd.jpg", "zhCN/main_backgnd.jpg", "main_backgnd.jpg"}, nullptr},
        {"esMX", "pref_backgnd.jpg", {"esMX/pref_backgnd.jpg", "esES/pref_backgnd.jpg", "pref_backgnd.jpg"},
         "pref_backgnd.jpg"},
        {"deDE", "nowhere.jpg", {"deDE/nowhere.jpg", "nowhere.jpg"}, nullptr},
        {"", "main_backgnd.jpg", {"enUS/main_backgnd.jpg"}, "enUS/main_backgnd.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.name);
        // A new manager for every case keeps the cache empty; a hit from an earlier case would
        // shorten the list of keys asked.
        CSkinResMng manager;
        manager.SetLocaleFromText(c.locale);
        g_asked.clear();
        HBITMAP bitmap = manager.GetSkinBitmap(c.name);
        EXPECT_EQ(g_asked, c.asked);
        EXPECT_EQ(bitmap != nullptr, c.foundUnder != nullptr);
        if (c.foundUnder) {
            const CSkinResMng::Entry* entry = manager.FindEntry(c.foundUnder);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->bitmap, bitmap);
            EXPECT_EQ(entry->name, c.name);
            // The load itself counts as the first use, and FindEntry does not raise the count, so
            // looking at the entry leaves it at 1.
            EXPECT_EQ(entry->useCount, 1u);
        }
    }
}

TEST_F(SkinResMng, ABareImageIsCachedUnderItsBareNameAndCountedOnEachHit)
{
    Open({{"main_backgnd.jpg", SkinImage("main_backgnd.jpg")}});
    CSkinResMng manager;
    // deDE has no fallback, so the lookup has just two steps: the locale key and the bare name.
    manager.SetLocale(LocaleCode("deDE"));
    HBITMAP first = manager.GetSkinBitmap("main_backgnd.jpg");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(g_asked, (Keys{"deDE/main_backgnd.jpg", "main_backgnd.jpg"}));
    const CSkinResMng::Entry* entry = manager.FindEntry("main_backgnd.jpg");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->locale, 0u);
    // The entry is stored only under the key that was found. The miss for the locale key is not
    // remembered, so the next request asks the archive for it again.
    EXPECT_EQ(manager.FindEntry("deDE/main_backgnd.jpg"), nullptr);

    g_asked.clear();
    EXPECT_EQ(manager.GetSkinBitmap("main_backgnd.jpg"), first);
    EXPECT_EQ(g_asked, (Keys{"deDE/main_backgnd.jpg"})) << "the locale key is asked again, the bare one hits";
    // The pointer fetched earlier is still good: a hit updates the same entry, and entries are
    // freed only by a clear or the destructor.
    EXPECT_EQ(entry->useCount, 2u);
    EXPECT_EQ(manager.EntryCount(), 1u);

    // A locale argument takes the place of the manager's.
    g_asked.clear();
    // The cache is keyed by where the image was found, so a different locale that ends at the bare
    // name shares the same bitmap and adds to the same count.
    EXPECT_EQ(manager.GetSkinBitmap("main_backgnd.jpg", LocaleCode("frFR")), first);
    EXPECT_EQ(g_asked, (Keys{"frFR/main_backgnd.jpg"}));
    EXPECT_EQ(entry->useCount, 3u);
}

TEST_F(SkinResMng, ACorruptLocaleImageGivesNothingThoughTheBareOneIsGood)
{
    // The enUS copy is present but cannot be decoded, while the bare one is good. Only a failed
    // load moves on to the next key, so the good image is never reached.
    Open({{"enUS\\main_backgnd.jpg", SkinImage("corrupt.jpg")},
          {"main_backgnd.jpg", SkinImage("main_backgnd.jpg")},
          {"enUS\\empty.jpg", ""}});
    CSkinResMng manager;
    EXPECT_EQ(manager.GetSkinBitmap("main_backgnd.jpg"), nullptr);
    EXPECT_EQ(g_asked, (Keys{"enUS/main_backgnd.jpg"})) << "no further key after a decode failure";
    g_asked.clear();
    // The load succeeds with a size of 0, which counts as found. The search ends there, and no
    // entry is made because there is no bitmap.
    EXPECT_EQ(manager.GetSkinBitmap("empty.jpg"), nullptr) << "an empty file";
    EXPECT_EQ(g_asked, (Keys{"enUS/empty.jpg"}));
    EXPECT_EQ(manager.EntryCount(), 0u) << "failures are not cached";
}

TEST_F(SkinResMng, ClearDeletesEveryBitmapOnce)
{
    Open({{"enUS\\progressbar.bmp", SkinImage("progressbar.bmp")},
          {"enUS\\main_backgnd.jpg", SkinImage("main_backgnd.jpg")}});
    // The handles are declared outside the inner block so that they can still be checked after the
    // manager's destructor has run.
    HBITMAP bar = nullptr, background = nullptr;
    {
        CSkinResMng manager;
        bar = manager.GetSkinBitmap("progressbar.bmp");
        // Locale 0 stands for the manager's own, which is unset here and so means enUS; it is
        // passed only to reach the DIB section argument.
        background = manager.GetSkinBitmap("main_backgnd.jpg", 0, true);
        ASSERT_NE(bar, nullptr);
        ASSERT_NE(background, nullptr);
        EXPECT_TRUE(manager.FindEntry("enUS/main_backgnd.jpg")->dibSection);
        EXPECT_EQ(BitmapSize(bar).cx, 503);
        manager.Clear();
        // GetObjectType returns 0 for a handle that no longer names an object, so this shows the
        // deletion without using the bitmap.
        EXPECT_EQ(GetObjectType(bar), 0u);
        EXPECT_EQ(GetObjectType(background), 0u);
        EXPECT_EQ(manager.EntryCount(), 0u);
        // Loaded anew after the clear, and deleted by the destructor.
        bar = manager.GetSkinBitmap("progressbar.bmp");
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(GetObjectType(bar), DWORD(OBJ_BITMAP));
    }
    EXPECT_EQ(GetObjectType(bar), 0u);
}

TEST(SkinResources, WithoutASkinArchiveNothingIsFound)
{
    // This test swaps the handle by hand instead of using the fixture. It uses only EXPECT checks,
    // which carry on after a failure, so the line that restores the handle is reached.
    ArchiveHandle previous = GetSkinArchive()->handle;
    GetSkinArchive()->handle = nullptr;
    CSkinResMng manager;
    EXPECT_EQ(manager.GetSkinBitmap("main_backgnd.jpg"), nullptr);
    // A null name is turned away before the archive handle is looked at, so this result does not
    // depend on the missing archive.
    EXPECT_EQ(manager.GetSkinBitmap(nullptr), nullptr);
    GetSkinArchive()->handle = previous;
}

TEST(SkinResources, TheTestSkinServesEveryImageAtItsDrawnSize)
{
    WindowTest::TestSkin skin;
    ASSERT_TRUE(skin.Opened());
    CSkinResMng manager;
    for (const std::string& name : WindowTest::SkinImageNames()) {
        SCOPED_TRACE(name);
        // The bitmap belongs to the manager and is not deleted here; the manager's destructor
        // frees them all at the end of the test.
        const SIZE size = BitmapSize(manager.GetSkinBitmap(name.c_str())), identified = IdentifiedSize(name);
        EXPECT_EQ(size.cx, identified.cx);
        EXPECT_EQ(size.cy, identified.cy);
    }
    // No locale was set, so the image must have been found and cached under the default enUS key
    // and not under its bare name.
    EXPECT_NE(manager.FindEntry("enUS/btn_window_close_over.bmp"), nullptr);
}
