/*
 * Checks that PTC patches rebuild the expected target and that damaged or lying ones end in an
 * ERROR. Patches come either from data files or from builders that assemble a header, control
 * entries, diff bytes and extra bytes in memory, with length fields that can be overridden. Most
 * go through PTCApply into a buffer, after which the severity, message or output bytes are
 * compared. Later tests watch or limit the allocations made during that call, or hand over guarded
 * copies of patch and source that have been cut, flipped or mutated. Tests that read data files
 * first assert that the files are there.
 */
#include "Repack/PTCPatch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "Repack/RepackTestSupport.h"
#include "System/Hash/Hash.h"
#include "System/Memory/Memory.h"

using namespace Vardmoor;
using namespace Vardmoor::RepackTest;

namespace {

void Put32(Bytes& out, uint32_t v)
{
    // Least significant byte first, as the applier's Read32 joins them: 0x01020304 becomes 04 03
    // 02 01 on a host of either byte order.
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// The inverse of DecodeSignMagnitude64 for magnitudes below 2^31: -4 becomes 0x80000004, where
// two's complement would give 0xFFFFFFFC.
uint32_t SignMagnitude(int64_t v)
{
    return v < 0 ? 0x80000000u | uint32_t(-v) : uint32_t(v);
}

// A header whose CRC and source size match the given source, so that a test reaches the checks
// behind them. The target size is written as claimed and need not agree with any body.
Bytes Header(uint8_t flags, const Bytes& source, uint32_t target)
{
    // The header size as a 16-bit 24, then version and flags. The three words that follow end at
    // byte 16, and the resize below fills the 8 unused bytes with zeros.
    Bytes h = {24, 0, 4, flags};
    Put32(h, Hash::CRC32(source.data(), uint32_t(source.size()), 0));
    Put32(h, uint32_t(source.size()));
    Put32(h, target);
    h.resize(24, 0);
    return h;
}

// A flags-2 patch from its parts; the length fields can be overridden to lie.
struct Body {
    Bytes source;
    // Each entry is x, y, z: x bytes of diff are added to the source, y bytes of extra are copied
    // as they are, then the source position moves by x + z. The output grows by x + y.
    std::vector<std::array<int64_t, 3>> entries;
    Bytes diff, extra;
    int64_t target = -1;  // default: what the entries produce
    // Raw words for the two block lengths; -1 keeps the real length. A negative length is given as
    // its encoded word, so 0x8000000C, positive in 64 bits, is written as it stands and decodes to
    // -12.
    int64_t ctrlField = -1, diffField = -1;

    // Lays the parts out as the applier finds them: header to 24, magic to 32, three 8-byte fields
    // to 56, then control, diff and extra. The extra block has no length field, since it runs to
    // the end of the patch.
    Bytes Build() const
    {
        int64_t produced = 0;
        for (auto& e : entries)
            produced += e[0] + e[1];
        // One value goes into both the header's target size and the body's size field, so an
        // overridden target still passes the check that the two agree and fails later, on the
        // entries.
        uint32_t size = uint32_t(target >= 0 ? target : produced);
        Bytes p = Header(2, source, size);
        const char magic[] = "BSDIFF40";
        p.insert(p.end(), magic, magic + 8);
        // Fields are 8 bytes wide, but the decoder reads just the low word, so the high one stays
        // 0.
        auto field = [&](uint32_t word) {
            Put32(p, word);
            Put32(p, 0);
        };
        field(ctrlField >= 0 ? uint32_t(ctrlField) : uint32_t(entries.size() * 12));
        field(diffField >= 0 ? uint32_t(diffField) : uint32_t(diff.size()));
        field(size);
        for (auto& e : entries)
            for (int64_t v : e)
                Put32(p, SignMagnitude(v));
        p.insert(p.end(), diff.begin(), diff.end());
        p.insert(p.end(), extra.begin(), extra.end());
        return p;
    }
};

Bytes Text(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

struct Applied {
    InstallResult result;
    Bytes output;
};

// Applies into a new buffer each time, so no output of an earlier patch can pass for this one's. A
// crc of 0 makes the applier compute it from the source.
Applied Apply(const Bytes& patch, const Bytes& source, uint32_t crc = 0)
{
    auto out = NewBuffer();
    Applied a;
    a.result = PTCApply("p.ptc", patch.data(), uint32_t(patch.size()), *out, source.data(), uint32_t(source.size()),
                        crc);
    a.output = Contents(*out);
    return a;
}

std::vector<std::string> PatchFiles()
{
    std::vector<std::string> files = {"stored.ptc"};
    for (const std::string& pair : TestSupport::ReadDataLines("pairs.txt")) {
        files.push_back(pair + ".ptc2");
        files.push_back(pair + ".ptc4");
    }
    return files;
}

Bytes SourceOf(const std::string& patchFile)
{
    // A pair's source is found by the name up to the first dot: "x.ptc2" and "x.ptc4" both lead to
    // "x.old". The stored patch needs no source and gets an empty one.
    return patchFile == "stored.ptc" ? Bytes() : DataBytes(patchFile.substr(0, patchFile.find('.')) + ".old");
}

}  // namespace

TEST(PTCPatch, BsdiffPairsComeOutAsTheNewFileAndAsBspatchMadeIt)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    std::vector<std::string> pairs = TestSupport::ReadDataLines("pairs.txt");
    // A fixed count, because an empty or shortened list would let the loop below pass while
    // testing little or nothing.
    ASSERT_EQ(pairs.size(), 8u);
    for (const std::string& pair : pairs) {
        Bytes old = DataBytes(pair + ".old"), fresh = DataBytes(pair + ".new");
        Bytes bspatched = DataBytes(pair + ".bspatch");
        for (const char* kind : {".ptc2", ".ptc4"}) {
            SCOPED_TRACE(pair + kind);
            Bytes patch = DataBytes(pair + kind);
            ASSERT_FALSE(patch.empty());
            EXPECT_TRUE(PatchNeedsSource(patch.data(), uint32_t(patch.size())));
            Applied computed = Apply(patch, old);
            EXPECT_EQ(computed.result.severity, InstallResult::SUCCESS) << computed.result.message;
            EXPECT_EQ(computed.output, fresh);
            EXPECT_EQ(computed.output, bspatched);
            // The CRC an archive stores for the source, as the patch names it.
            uint32_t stored = Hash::CRC32(old.data(), uint32_t(old.size()), 0);
            // A CRC that happens to be 0 cannot be passed as given: the applier would take it as a
            // request to compute.
            if (stored != 0) {
                EXPECT_EQ(Apply(patch, old, stored).output, fresh);
            }
        }
    }
    Bytes stored = DataBytes("stored.ptc");
    EXPECT_FALSE(PatchNeedsSource(stored.data(), uint32_t(stored.size())));
    Applied copy = Apply(stored, {});
    EXPECT_EQ(copy.result.severity, InstallResult::SUCCESS);
    EXPECT_EQ(copy.output, DataBytes("small_edits.new"));
}

TEST(PTCPatch, ApplyPatchTakesTheSourceFirst)
{
    // A source exactly as long as the patch: swapped arguments would pass
    // the size check and fail only on the bytes.
    Body body;
    body.entries = {{4, 0, 0}};
    body.diff = {1, 1, 1, 1};
    // The patch length does not depend on the source: 56 + 12 + 4 = 72 bytes. So it can be
    // measured with an empty source first, and the second Build then takes the CRC of the 72
    // bytes.
    body.source.resize(body.Build().size(), 'a');
    Bytes patch = body.Build();
    ASSERT_EQ(patch.size(), body.source.size());
    auto out = NewBuffer();
    InstallResult r = ApplyPatch("p", body.source.data(), uint32_t(body.source.size()), 0, patch.data(),
                                 uint32_t(patch.size()), *out);
    EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
    EXPECT_EQ(Contents(*out), Text("bbbb"));
}

TEST(PTCPatch, HandMadeBodies)
{
    struct Case {
        const char* name;
        Body body;
        Bytes expected;
    };
    Bytes abc = Text("ABCDEFGH");
    std::vector<Case> cases;
    // One entry: source plus diff byte by byte, modulo 256; beyond the
    // source's end the diff bytes alone.
    cases.push_back({"one entry", {Text("AB\xff"), {{5, 0, 0}}, {1, 1, 2, 'x', 'y'}, {}}, {'B', 'C', 1, 'x', 'y'}});
    // A negative seek reads the same source bytes again.
    cases.push_back({"negative z", {abc, {{4, 0, -4}, {4, 0, 0}}, Bytes(8, 0), {}}, Text("ABCDABCD")});
    // A seek before the source's start: that run adds nothing.
    cases.push_back({"before the start", {abc, {{2, 0, -10}, {3, 0, 0}}, Bytes(5, 0), {}}, {'A', 'B', 0, 0, 0}});
    // Extra bytes do not move the source position: after the first entry it stands at 2 + 4 = 6,
    // so the second adds to 'G', not to the byte 3 further on.
    cases.push_back({"extra blocks", {abc, {{2, 3, 4}, {1, 1, 0}}, {0, 0, 0}, Text("xyzw")}, Text("ABxyzGw")});
    // A run of many bytes that starts 8 before the source and ends past it:
    // only its middle 40 add.
    Bytes forty(40), diff(64), across(64);
    // Source bytes run from 200 to 239 and diff bytes up to 189, so many sums pass 255 and wrap:
    // at i = 47 it is 141 + 239 = 380, stored as 124. The 40 bytes that add take two steps of
    // sixteen and a tail of 8, so both loops of the add step run.
    for (int i = 0; i < 64; ++i) {
        if (i < 40)
            forty[size_t(i)] = uint8_t(200 + i);
        diff[size_t(i)] = uint8_t(3 * i);
        across[size_t(i)] = uint8_t(diff[size_t(i)] + (i >= 8 && i < 48 ? forty[size_t(i - 8)] : 0));
    }
    // The first entry produces nothing and only seeks, which puts the source position at -8 before
    // the long run starts.
    cases.push_back({"across the source", {forty, {{0, 0, -8}, {64, 0, 0}}, diff, {}}, across});
    // With no entries the body is its 56 header bytes and the target is empty. It must succeed,
    // with all three blocks used up from the start.
    cases.push_back({"nothing", {abc, {}, {}, {}}, {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Applied a = Apply(c.body.Build(), c.body.source);
        EXPECT_EQ(a.result.severity, InstallResult::SUCCESS) << a.result.message;
        EXPECT_EQ(a.output, c.expected);
    }
}

TEST(PTCPatch, SignMagnitudeWords)
{
    struct Case {
        uint32_t word;
        // The word 0x80000000 is a negative zero and reads as 0, and 0xFFFFFFFF is the largest
        // negative magnitude, not -1.
        int64_t value;
    } cases[] = {{5, 5}, {0x80000005u, -5}, {0x80000000u, 0}, {0x7FFFFFFF, 0x7FFFFFFF}, {0xFFFFFFFFu, -0x7FFFFFFF}};
    for (const Case& c : cases) {
        uint8_t bytes[4] = {uint8_t(c.word), uint8_t(c.word >> 8), uint8_t(c.word >> 16), uint8_t(c.word >> 24)};
        EXPECT_EQ(DecodeSignMagnitude64(bytes), c.value) << std::hex << c.word;
    }
}

TEST(PTCPatch, RunLengthStreams)
{
    // The unpacked length follows the 24-byte header and the stream starts at byte 28. A control
    // byte with its top bit set is followed by literals, one without it stands for zeros; the low
    // seven bits are the count less one.
    auto packed = [](uint32_t n, Bytes stream) {
        Bytes p = Header(4, {}, 0);
        Put32(p, n);
        p.insert(p.end(), stream.begin(), stream.end());
        return p;
    };
    // 0x83 a b c d, 0x02: a b c d and three zero bytes; then 25 zeros from
    // a count of 128 cut to the room left.
    Bytes p = packed(56, {0x83, 'a', 'b', 'c', 'd', 0x02, 0x7F});
    uint32_t length = uint32_t(p.size());
    uint8_t* block = UnpackPTCRLE(p.data(), &length);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(length, 56u);
    Bytes unpacked(block, block + length);
    Memory::Free(block, 0, __FILE__, __LINE__, "");
    Bytes expected(p.begin(), p.begin() + 24);
    // Unpacking rewrites the flags byte from 4 to 2, so the block reads as a plain BSDIFF40 patch.
    // The rest of the header is carried over unchanged.
    expected[3] = 2;
    for (uint8_t b : Text("abcd"))
        expected.push_back(b);
    expected.resize(56, 0);
    EXPECT_EQ(unpacked, expected);

    struct Refused {
        const char* name;
        // The first patch is 32 bytes, the least a packed one may have, so it is the walk over the
        // stream that refuses it: four literals are promised and three are left. The second stream
        // stops at 24 + 4 + 3 = 31 of 56 bytes.
        Bytes patch;
    } refused[] = {
        {"literal past the end", packed(56, {0x83, 'a', 'b', 'c'})},
        {"stream short", packed(56, {0x83, 'a', 'b', 'c', 'd', 0x02})},
        {"below 56", packed(55, {0x7F})},
        {"more than the stream can give", packed(24 + 2 * 128 + 1, {0x7F, 0x7F})},
    };
    for (const Refused& r : refused) {
        uint32_t n = uint32_t(r.patch.size());
        EXPECT_EQ(UnpackPTCRLE(r.patch.data(), &n), nullptr) << r.name;
    }
}

TEST(PTCPatch, AGivenSourceCRCIsComparedAsPassed)
{
    Body body;
    body.source = Text("source bytes");
    body.entries = {{3, 0, 0}};
    body.diff = {0, 0, 0};
    Bytes patch = body.Build();
    uint32_t named = Hash::CRC32(body.source.data(), uint32_t(body.source.size()), 0);
    // The same length as the real source, so the size check passes and only the CRC can tell them
    // apart.
    Bytes other = Text("SOURCE bytes");
    // 0: computed from the bytes, which differ.
    Applied computed = Apply(patch, other, 0);
    EXPECT_NE(computed.result.message.find(FormatText("(CRC mismatch: expected 0x%08x, actual 0x%08x.)", named,
                                                      Hash::CRC32(other.data(), uint32_t(other.size()), 0))),
              std::string::npos)
        << computed.result.message;
    // Given: trusted as the source's own.
    Applied given = Apply(patch, other, named);
    EXPECT_EQ(given.result.severity, InstallResult::SUCCESS);
    // The zero diff bytes copy the source actually passed, so the output shows that these bytes
    // were used although the CRC named the other text.
    EXPECT_EQ(given.output, Text("SOU"));
    Applied wrong = Apply(patch, body.source, 0x1234);
    EXPECT_NE(wrong.result.message.find("actual 0x00001234."), std::string::npos) << wrong.result.message;
}

TEST(PTCPatch, FailuresInTheOrderOfTheirChecks)
{
    Body good;
    good.source = Text("0123456789");
    good.entries = {{4, 2, 0}};
    good.diff = {0, 0, 0, 0};
    good.extra = Text("xy");
    // The patch every change starts from: 56 header bytes, 12 of control, 4 of diff and 2 of extra
    // make 74, and it produces "0123xy".
    Bytes ok = good.Build();
    auto with = [&](std::function<void(Bytes&)> change) {
        Bytes p = ok;
        change(p);
        return p;
    };
    // Changes made here go through Build, so header and fields stay consistent apart from what the
    // change overrides. The helper above edits finished bytes instead and leaves everything else
    // as it was.
    auto body = [&](std::function<void(Body&)> change) {
        Body b = good;
        change(b);
        return b.Build();
    };
    const char* flunked = "(PTCApply_BSDiff flunked.)";
    struct Case {
        std::string name;
        Bytes patch;
        Bytes source;
        std::string detail;
    };
    // Worked numbers: the size bytes 0x18 0xFF form 0xFF18, which is -232 as a signed 16-bit
    // value. A header alone with target 6 lacks 30 - 24 bytes. In the body cases, an appended byte
    // is an extra byte left unread, and an empty entry at the end stays unread because the output
    // is already full at 6 bytes; both fail the final check that every block is used up.
    std::vector<Case> cases = {
        {"three bytes", {24, 0, 4}, good.source, "(Invalid header: size 24, version 4.)"},
        {"header size", with([](Bytes& p) { p[0] = 23; }), good.source, "(Invalid header: size 23, version 4.)"},
        {"version", with([](Bytes& p) { p[2] = 5; }), good.source, "(Invalid header: size 24, version 5.)"},
        {"negative header size", with([](Bytes& p) { p[1] = 0xFF; }), good.source, "(Invalid header: size -232,"},
        // The size is checked before the CRC, which would fail too.
        {"source size", ok, Text("012345678"), "(Invalid source file size: expected 10, actual 9.)"},
        {"crc", ok, Text("0123456780"), "(CRC mismatch: expected 0x"},
        {"unknown flags", with([](Bytes& p) { p[3] = 8; }), good.source, "(Unknown flags: 8.)"},
        {"header only, target 6", Bytes(ok.begin(), ok.begin() + 24), good.source,
         "(Patch data truncated: 24 of 30 bytes.)"},
        {"stored, short", [] { Bytes p = Header(1, {}, 10); p.resize(30, 'z'); return p; }(), {},
         "(Patch data truncated: 30 of 34 bytes.)"},
        {"an extra byte more", with([](Bytes& p) { p.push_back('!'); }), good.source, flunked},
        {"an entry left over", body([](Body& b) { b.entries.push_back({0, 0, 0}); }), good.source, flunked},
        {"control length negative", body([](Body& b) { b.ctrlField = 0x8000000C; }), good.source, flunked},
        {"diff length negative", body([](Body& b) { b.diffField = 0x80000004; }), good.source, flunked},
        {"blocks past the end", body([](Body& b) { b.diffField = 100; }), good.source, flunked},
        {"control past its block", body([](Body& b) { b.ctrlField = 6; }), good.source, flunked},
        {"diff run past its block", body([](Body& b) { b.entries = {{5, 1, 0}}; }), good.source, flunked},
        {"extra run past its block", body([](Body& b) { b.entries = {{4, 3, 0}}; b.target = 6; }), good.source,
         flunked},
        {"negative run", body([](Body& b) { b.entries = {{-4, 2, 0}}; b.target = 6; }), good.source, flunked},
        {"run past the output", body([](Body& b) { b.target = 5; }), good.source, flunked},
        {"new size not the target", with([](Bytes& p) { p[48] = 7; }), good.source, flunked},
        {"magic", with([](Bytes& p) { p[24] = 'b'; }), good.source, flunked},
    };
    // Short bodies: 25 to 31 bytes with flags 2 or 4, 32 to 55 with flags 2.
    for (uint8_t flags : {2, 4})
        for (size_t n = 25; n < (flags == 2 ? 56u : 32u); ++n) {
            // The target is 0, so only the missing body bytes can refuse these. The lengths start
            // at 25 because 24 bytes with an empty target are a complete patch.
            Bytes p = Header(flags, good.source, 0);
            p.resize(n, 0);
            cases.push_back({FormatText("%u bytes, flags %u", unsigned(n), flags), p, good.source, flunked});
        }
    for (const Case& c : cases) {
        Applied a = Apply(c.patch, c.source);
        EXPECT_EQ(a.result.severity, InstallResult::ERROR) << c.name;
        EXPECT_NE(a.result.message.find(c.detail), std::string::npos) << c.name << ": " << a.result.message;
        EXPECT_NE(a.result.message.find("ErrorApplyingPatch"), std::string::npos) << c.name;
    }
    // A header alone with an empty target is complete, whatever its flags.
    Bytes lone = Header(8, good.source, 0);
    Applied empty = Apply(lone, good.source);
    EXPECT_EQ(empty.result.severity, InstallResult::SUCCESS);
    EXPECT_TRUE(empty.output.empty());
    // The unchanged patch applies, so the failures above come from their changes and not from the
    // common base.
    EXPECT_EQ(Apply(ok, good.source).output, Text("0123xy"));
}

TEST(PTCPatch, ClaimedSizesAllocateNothingTheBytesDoNotBack)
{
    const uint32_t claim = 0xC0000000u;  // 3 GiB
    Bytes source = Text("src");
    const std::string flunked = "(PTCApply_BSDiff flunked.)";
    struct Case {
        std::string name;
        Bytes patch;
        // An empty detail is found in every message, so for such a case the test asks only that
        // the patch fails.
        std::string detail;  // past the header's checks
    };
    std::vector<Case> cases;
    for (uint8_t flags : {1, 2, 4, 8, 16}) {
        // With flags 4 the target equals the unpacked length, which leaves no room for the 56
        // header bytes. With flags 2 the 200 bytes back at most 144 bytes of output.
        Bytes p = Header(flags, source, claim);
        if (flags == 4)
            Put32(p, claim);
        p.resize(200, 0x7F);
        cases.push_back({FormatText("flags %u", flags), p, flags == 2 || flags == 4 ? flunked : ""});
    }
    // Packed bodies whose unpacked length is the lie: far beyond the stream;
    // within 128 bytes a stream byte, but the stream is literal runs that
    // give about a byte a byte; one byte more than zero runs give. Then ones
    // whose zero runs really give it, past what the applier holds with their
    // target: a 4 MB patch of 512 MiB and a target beside it, and the
    // unpacked length alone one byte over.
    auto packed = [&](uint32_t unpacked, size_t runs, bool literal, uint32_t target = 100) {
        // A zero run gives 128 bytes for one stream byte, a literal run 128 bytes for 129. This is
        // what separates a length that merely looks possible from one the stream really gives.
        Bytes p = Header(4, source, target);
        Put32(p, unpacked);
        for (size_t i = 0; i < runs; ++i) {
            p.push_back(literal ? 0xFF : 0x7F);
            if (literal)
                p.resize(p.size() + 128, 'x');
        }
        return p;
    };
    // 2097152 zero runs give exactly 256 MiB, and the 24 header bytes come on top, so the "one
    // more" case asks for a single byte beyond 24 + 268435456.
    const size_t runs = 2 << 20, capRuns = Memory::MaxClaimedBytes / 128;
    cases.push_back({"far beyond", packed(claim, 272, false), flunked});
    cases.push_back({"literal", packed(200u << 20, 16384, true), flunked});
    cases.push_back({"one more", packed(uint32_t(24 + runs * 128 + 1), runs, false), flunked});
    // The sizes add up to exactly 1 GiB: 536870940 unpacked and 536870884 of target, which is the
    // unpacked length less 56. In the next case the target is 0 and the sum is one byte over 256
    // MiB, which the message rounds up to 257.
    cases.push_back({"4 MB of 512 MiB", packed(536870940u, 4194305, false, 536870884u),
                     "(The patch needs 1024 MiB to apply, more than 256 MiB.)"});
    cases.push_back({"one over", packed(Memory::MaxClaimedBytes + 1, capRuns, false, 0),
                     "(The patch needs 257 MiB to apply, more than 256 MiB.)"});
    auto out = NewBuffer();
    // Started after the patches are built, since some of them are megabytes long themselves.
    AllocationWatch watch;
    for (const Case& c : cases) {
        InstallResult r = PTCApply("p", c.patch.data(), uint32_t(c.patch.size()), *out, source.data(),
                                   uint32_t(source.size()), 0);
        EXPECT_TRUE(r.IsFailure()) << c.name;
        EXPECT_NE(r.message.find(c.detail), std::string::npos) << c.name << ": " << r.message;
    }
    EXPECT_LT(watch.Largest(), 1u << 20);
}

// Within the bound, a block the process cannot have fails the patch with an
// ERROR naming it; the output is sized only once the body's header has been
// read and checked.
TEST(PTCPatch, BlocksThatCannotBeHadFailThePatch)
{
    const uint32_t size = 5u << 20;
    Bytes source(size, 'a');
    // One entry adding size zero bytes of the diff block to the source.
    Body flat;
    flat.source = source;
    flat.entries = {{int64_t(size), 0, 0}};
    flat.diff = Bytes(size, 0);
    Bytes plain = flat.Build();
    // The same body run-length packed: its 56 + 12 header and entry bytes as
    // literals, then zero runs.
    auto pack = [](const Bytes& p) {
        Bytes packed(p.begin(), p.begin() + 24);
        packed[3] = 4;
        Put32(packed, uint32_t(p.size()));
        // A literal run of 43 + 1 = 44 bytes, which covers bytes 24 to 67: magic, length fields
        // and the one entry.
        packed.push_back(0x80 | 43);
        packed.insert(packed.end(), p.begin() + 24, p.begin() + 68);
        // 5242880 zeros take 40960 control bytes of 128 each. A shorter remainder would get a
        // count of its own.
        for (size_t left = p.size() - 68; left > 0; left -= std::min<size_t>(left, 128))
            packed.push_back(uint8_t(std::min<size_t>(left, 128) - 1));
        return packed;
    };
    Bytes packed = pack(plain);
    Bytes badMagic = plain;
    badMagic[24] = 'b';
    Bytes stored = Header(1, {}, size);
    stored.resize(24 + size, 's');
    struct Case {
        const char* name;
        Bytes patch;
        // The plain body is 5242880 + 68 = 5242948 bytes, so size + 67 is one byte too few for
        // unpacking and size + 68 just enough. The third case holds the unpacked body and the
        // output together and must succeed, so the ceiling applies to one block, not to their sum.
        uint64_t ceiling;
        std::string detail;
    } cases[] = {
        {"the output", plain, size - 1, "(Not enough memory for 5242880 bytes.)"},
        {"the unpacked body", packed, size + 67, "(Not enough memory for 5242948 bytes.)"},
        {"the output after the unpacked body", packed, size + 68, ""},
        {"a stored target", stored, size - 1, "(Not enough memory for 5242880 bytes.)"},
        {"no output for a body its header refuses", pack(badMagic), size + 68, "(PTCApply_BSDiff flunked.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = NewBuffer();
        InstallResult r;
        {
            // The ceiling ends with this scope, before the message and the output are read back.
            AllocationWatch ceiling(c.ceiling);
            r = PTCApply("big.ptc", c.patch.data(), uint32_t(c.patch.size()), *out, source.data(), size, 0);
        }
        if (c.detail.empty()) {
            EXPECT_EQ(r.severity, InstallResult::SUCCESS) << r.message;
            EXPECT_EQ(Contents(*out), source);
            continue;
        }
        EXPECT_EQ(r.severity, InstallResult::ERROR);
        EXPECT_NE(r.message.find("big.ptc"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(c.detail), std::string::npos) << r.message;
        // A failed patch must leave the output inline, including the body whose header is refused
        // after it was unpacked.
        EXPECT_TRUE(out->IsInline());
    }
}

TEST(PTCPatch, EveryPrefixOfEveryPatchFailsWithoutReadingPastIt)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    auto out = NewBuffer();
    for (const std::string& file : PatchFiles()) {
        Bytes patch = DataBytes(file), source = SourceOf(file);
        GuardedBytes patchRoom(patch.size()), sourceRoom(source.size());
        const uint8_t* src = sourceRoom.Place(source);
        for (size_t n = 0; n < patch.size(); ++n) {
            // Only the first n bytes are placed. Passing the whole patch with a smaller length
            // would let a read past the cut find valid bytes and go unnoticed.
            const uint8_t* p = patchRoom.Place(patch.data(), n);
            InstallResult r = PTCApply(file, p, uint32_t(n), *out, src, uint32_t(source.size()), 0);
            // The header alone of a patch to an empty file is that patch.
            bool complete = n == 24 && patch[12] == 0 && patch[13] == 0 && patch[14] == 0 && patch[15] == 0;
            ASSERT_EQ(r.severity, complete ? InstallResult::SUCCESS : InstallResult::ERROR)
                << file << " cut at " << n << ": " << r.message;
        }
    }
}

TEST(PTCPatch, FlippedBytesNeverFault)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    auto out = NewBuffer();
    int applied = 0;
    for (const std::string& file : PatchFiles()) {
        Bytes patch = DataBytes(file), source = SourceOf(file);
        GuardedBytes patchRoom(patch.size()), sourceRoom(source.size());
        const uint8_t* src = sourceRoom.Place(source);
        // Every byte of the header, the body's fields and the packed
        // patches; a spread over the long stored bodies.
        size_t step = patch.size() > 4096 ? 97 : 1;
        // The first 80 bytes are always flipped one by one: in a plain difference these are the 56
        // header bytes and the first two control entries of 12.
        for (size_t at = 0; at < patch.size(); at = at < 80 ? at + 1 : at + step) {
            // The lowest bit makes a small change, the top bit turns the sign when it falls in the
            // last byte of a word, and 0xFF inverts the whole byte.
            for (uint8_t mask : {0x01, 0x80, 0xFF}) {
                Bytes changed = patch;
                changed[at] ^= mask;
                InstallResult r = PTCApply(file, patchRoom.Place(changed), uint32_t(changed.size()), *out, src,
                                           uint32_t(source.size()), 0);
                // Successes are allowed here: a flip in header bytes 16 to 23, for example,
                // touches nothing the applier checks.
                applied += r.severity == InstallResult::SUCCESS;
                ASSERT_TRUE(r.severity == InstallResult::SUCCESS || r.severity == InstallResult::ERROR) << file;
            }
        }
    }
    // Flips inside diff and extra bytes change the output, not the outcome.
    EXPECT_GT(applied, 0);
}

TEST(PTCPatch, ABoundedSeededMutationLoop)
{
    ASSERT_TRUE(TestSupport::HaveTestData());
    std::vector<std::string> files = PatchFiles();
    // The standard fixes the sequence of mt19937 for a given seed, so a failing round number can
    // be reproduced.
    std::mt19937 random(20261219);
    auto out = NewBuffer();
    // The same rounds on every machine, however loaded.
    for (int round = 0; round < 10000; ++round) {
        const std::string& file = files[random() % files.size()];
        Bytes patch = DataBytes(file), source = SourceOf(file);
        if (patch.size() > 8192)
            patch.resize(8192 + random() % 64);  // mutations of the head are what matter
        int edits = 1 + random() % 4;
        // Stops once the patch is empty, because the position below is taken modulo its size.
        for (int e = 0; e < edits && !patch.empty(); ++e) {
            size_t at = random() % patch.size();
            switch (random() % 5) {
            case 0:
                patch[at] = uint8_t(random());
                break;
            case 1: {  // a header or length word set to an edge value
                // 55 and 56 lie on either side of the smallest unpacked body, 24 is the header
                // size, and 0x7FFFFFFF and 0x80000000 lie on either side of the sign bit.
                static const uint32_t edges[] = {0, 1, 24, 55, 56, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
                // One of the first 14 words, so bytes 0 to 55: the header and, in a plain
                // difference, the magic and the three length fields.
                size_t word = (random() % 14) * 4;
                uint32_t v = edges[random() % 8];
                if (word + 4 <= patch.size())
                    std::memcpy(&patch[word], &v, 4);
                break;
            }
            case 2:
                patch.resize(at);
                break;
            case 3:
                // An insertion, like the erase below, shifts everything behind it, so later fields
                // are read out of step rather than just with other values.
                patch.insert(patch.begin() + at, uint8_t(random()));
                break;
            default:
                patch.erase(patch.begin() + at);
            }
        }
        // Built anew each round, as the edits change the patch length and the file picked changes
        // the source.
        GuardedBytes patchRoom(patch.size()), sourceRoom(source.size());
        InstallResult r = PTCApply(file, patchRoom.Place(patch), uint32_t(patch.size()), *out,
                                   sourceRoom.Place(source), uint32_t(source.size()), 0);
        // An edited patch may still be valid, so both outcomes count; what must not happen is a
        // fault or some other severity.
        ASSERT_TRUE(r.severity == InstallResult::SUCCESS || r.severity == InstallResult::ERROR) << "round " << round;
    }
}
