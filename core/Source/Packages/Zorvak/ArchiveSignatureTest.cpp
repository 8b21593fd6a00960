/*
 * Exercises the strong and weak signature checks at two levels: directly over memory units with
 * CheckStrong and CheckWeak, then through the TFileAuthenticate functions on archives built in
 * memory. SignatureData loads the test keys, a 70000-byte body and a text, and compares the
 * results with signatures read from data files. ArchiveSignatures adds the private halves of the
 * built-in keys, signs freshly built archives with them and keeps the opened handles for closing
 * in TearDown. The test signer is itself compared with the data files, because the archive tests
 * depend on the signatures it makes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveSignatureLocal.h"
#include "Packages/Zorvak/ArchiveSignatureTestSupport.h"
#include "Packages/Zorvak/ZorvakLocal.h"

namespace Vardmoor {
namespace {

using namespace SignatureTest;
using namespace ArchiveSignature;
namespace R = TFileAuthenticateResult;

// A memory unit holding the bytes; the caller releases it.
IOUnit* MemoryUnit(const Bytes& bytes)
{
    IOUnit* unit = IOMemoryUnit::Create(nullptr);
    EXPECT_TRUE(unit->Write(bytes.data(), 0, uint32_t(bytes.size())));
    return unit;
}

// Takes the first argument by value, so the caller's buffer stays unchanged and can be signed,
// extended or altered again in the next expectation.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixture for the checks over raw units. It needs the data directory but not the built-in private
// keys, so these tests still run where ArchiveSignatures skips.
class SignatureData : public ZvkTest::ArchiveTest {
protected:
    void SetUp() override
    {
        ArchiveTest::SetUp();
        // A failed ASSERT returns from this function only. A derived SetUp goes on running after
        // it and has to ask HasFatalFailure itself.
        ASSERT_TRUE(strongKey.Load("signature\\test-strong") && weakKey.Load("signature\\test-weak"))
            << "run TestData.sh and set VARDMOOR_TESTDATA";
        body = ReadSignatureData("body.bin");
        Bytes textBytes = ReadSignatureData("text.txt");
        text.assign(textBytes.begin(), textBytes.end());
        // The offsets used below rely on this size: 70000 bytes are one full ReadPiece of 65536
        // and 4464 more, so each whole-body check crosses a piece boundary.
        ASSERT_EQ(body.size(), 70000u);
    }

    // Test keys, distinct from the built-in ones. The strong check takes the modulus n and
    // exponent e, the weak check takes the blob.
    RsaKey strongKey, weakKey;
    Bytes body;
    // Kept as a string rather than Bytes, because the checks take the text as a null-terminated
    // pointer.
    std::string text;
};

// ---- The strong check over a unit, against openssl's raw RSA --------------------------------

TEST_F(SignatureData, HoldBackKeepsTheTailWhateverThePieces)
{
    // Feeding in any pieces hashes all but the last a + 4 bytes and holds those.
    const uint32_t a = 256;
    // The reference digest covers the first 70000 - 260 = 69740 bytes in a single update,
    // independent of the context's buffering.
    SHA1State state;
    SHA1::Init(&state);
    SHA1::Update(&state, body.data(), uint32_t(body.size() - (a + 4)));
    uint8_t expected[20];
    SHA1::Final(&state, expected);
    // With a = 256 the context holds 260 bytes. Pieces of 259, 260 and 261 fall one short of,
    // exactly on and one past that capacity; 1 and 7 fill it slowly, and 70000 brings the whole
    // input in one call.
    for (uint32_t piece : {1u, 7u, a + 3, a + 4, a + 5, 4096u, 70000u}) {
        StrongSignatureContext context(a, 4);
        // The last piece is cut to what remains: with 4096, seventeen full pieces make 69632 bytes
        // and the eighteenth has 368.
        for (size_t i = 0; i < body.size(); i += piece)
            context.Feed(&body[i], uint32_t(std::min<size_t>(piece, body.size() - i)));
        ASSERT_EQ(context.heldCount, a + 4) << piece;
        EXPECT_EQ(memcmp(context.holdBack, &body[body.size() - (a + 4)], a + 4), 0) << piece;
        // Final works on a copy, so the context's running state stays as Feed left it.
        SHA1State copy = context.sha1;
        uint8_t digest[20];
        SHA1::Final(&copy, digest);
        EXPECT_EQ(memcmp(digest, expected, 20), 0) << piece;
    }
}

TEST_F(SignatureData, StrongCheckAgreesWithOpensslRawRsa)
{
    // The data files hold only the raw 256-byte signatures. With the four magic bytes in front,
    // each block is 260 bytes, the a + 4 the context holds back.
    Bytes magic = {'N', 'G', 'I', 'S'};
    Bytes tail = Concat(magic, ReadSignatureData("block-signature.bin"));
    Bytes textTail = Concat(magic, ReadSignatureData("text-block-signature.bin"));
    ASSERT_EQ(tail.size(), 260u);
    // Checks [0, end) and expects the block at end, so the caller decides which bytes count as
    // signed and which as the block.
    auto check = [&](const Bytes& bytes, uint64_t end, const char* withText) {
        IOUnit* unit = MemoryUnit(bytes);
        int code = CheckStrong(unit, 0, end, strongKey.n.data(), 256, strongKey.e.data(), 4, withText);
        IOUnit::Release(unit);
        return code;
    };
    Bytes signedBody = Concat(body, tail);
    EXPECT_EQ(check(signedBody, body.size(), nullptr), R::Authenticated);
    // A byte after the block changes nothing, since the block is the 260 bytes at end and not the
    // last 260 bytes of the unit.
    EXPECT_EQ(check(Concat(signedBody, {0x42}), body.size(), nullptr), R::Authenticated);
    // The text is part of the digest, so a block signed without one fails when a text is given,
    // just as the next block fails with a different text.
    EXPECT_EQ(check(signedBody, body.size(), text.c_str()), R::Failed);
    EXPECT_EQ(check(Concat(body, textTail), body.size(), text.c_str()), R::Authenticated);
    EXPECT_EQ(check(Concat(body, textTail), body.size(), "another text"), R::Failed);
    EXPECT_EQ(check(Concat(body, textTail), body.size(), ""), R::Failed);
    // One changed byte anywhere: first, across the read pieces, last, the
    // magic, the signature.
    for (size_t at : {size_t(0), size_t(65535), size_t(65536), body.size() - 1, body.size(), body.size() + 4,
                      body.size() + 259}) {
        // Each round alters a fresh copy, so exactly one bit differs from the valid input. Offset
        // 70000 is the first magic byte, 70004 the first signature byte and 70259 the last.
        Bytes changed = signedBody;
        changed[at] ^= 0x01;
        EXPECT_EQ(check(changed, body.size(), nullptr), R::Failed) << at;
    }
    // No block, or one cut short: nothing to check.
    EXPECT_EQ(check(body, body.size(), nullptr), R::None);
    // Only 259 of the block's 260 bytes are left, which gives None and not Failed: a block that
    // cannot be read whole counts as absent.
    EXPECT_EQ(check(Bytes(signedBody.begin(), signedBody.end() - 1), body.size(), nullptr), R::None);
}

TEST_F(SignatureData, StrongCheckWithAZeroModulusNeverVerifies)
{
    // s = 0 gives 0 for any exponent; a zero key must not turn that into a match.
    Bytes zeros(256, 0);
    // The magic is valid, so the check gets as far as the key and the signature; Failed cannot
    // come from a block that was not recognised.
    Bytes bytes = Concat(body, Concat({'N', 'G', 'I', 'S'}, zeros));
    IOUnit* unit = MemoryUnit(bytes);
    EXPECT_EQ(CheckStrong(unit, 0, body.size(), zeros.data(), 256, strongKey.e.data(), 4, nullptr), R::Failed);
    IOUnit::Release(unit);
}

TEST_F(SignatureData, OwnSignerAgreesWithOpenssl)
{
    // Signing needs the private halves, while the checks above get by with the public parts.
    ASSERT_TRUE(strongKey.HasPrivate() && weakKey.HasPrivate());
    Bytes tail = SignStrong(strongKey, body.data(), body.size(), nullptr);
    // SignStrong returns the whole block, so the four magic bytes are skipped to compare only the
    // signature.
    EXPECT_EQ(Bytes(tail.begin() + 4, tail.end()), ReadSignatureData("block-signature.bin"));
    tail = SignStrong(strongKey, body.data(), body.size(), text.c_str());
    EXPECT_EQ(Bytes(tail.begin() + 4, tail.end()), ReadSignatureData("text-block-signature.bin"));
    Bytes md5 = ReadSignatureData("weak-md5.bin");
    ASSERT_EQ(md5.size(), 16u);
    // Signs the stored digest rather than a computed one, so a fault in the signing shows apart
    // from a fault in WeakDigest, which is compared on its own below.
    EXPECT_EQ(SignWeakDigest(weakKey, md5.data()), ReadSignatureData("weak-signature.bin"));
    uint8_t digest[16];
    // The last two numbers are the position and size of the range hashed as zeros. They have to
    // match q and d in the weak check below, or the stored signature would not fit.
    WeakDigest(body, 0, body.size(), 65530, 72, digest);
    EXPECT_EQ(Bytes(digest, digest + 16), md5);
}

// ---- The weak check over a unit, against Wine's rsaenh ---------------------------------------

TEST_F(SignatureData, WeakCheckAgreesWithOpensslAndCryptoApi)
{
    // The file covers [65530, 65602): its first 6 bytes end the first 65536-byte piece and the
    // other 66 begin the second, so the zeroing has to work on both sides of the boundary.
    const uint64_t q = 65530, d = 72;  // across the read pieces
    // 84 bytes are the 20 bytes of CryptoAPI headers and the 64-byte modulus of a 512-bit key. The
    // lambda below passes this size as a constant.
    ASSERT_EQ(weakKey.blob.size(), 84u);
    Bytes signedBody = body;
    // Clears the 8-byte header, which makes the kind 0. The 64 signature bytes after it complete
    // the 72 of d.
    memset(&signedBody[q], 0, 8);
    Bytes signature = ReadSignatureData("weak-signature.bin");
    memcpy(&signedBody[q + 8], signature.data(), 64);
    auto check = [&](const Bytes& bytes, uint64_t start, uint64_t end, uint64_t at, uint64_t size) {
        IOUnit* unit = MemoryUnit(bytes);
        int code = CheckWeak(unit, start, end, at, size, weakKey.blob.data(), 84);
        IOUnit::Release(unit);
        return code;
    };
    EXPECT_EQ(check(signedBody, 0, body.size(), q, d), R::Authenticated);
    // The reserved word is hashed as zeros like the rest of the file.
    Bytes reserved = signedBody;
    // Offset 5 lies among the reserved bytes, after the kind, so the kind stays 0 and the check
    // still goes on to the signature.
    reserved[q + 5] = 0x77;
    EXPECT_EQ(check(reserved, 0, body.size(), q, d), R::Authenticated);
    // Offsets 0, q - 1, q + d and the last byte are hashed, so a flip there changes the digest.
    // Offsets q + 8 and q + d - 1 are hashed as zeros; a flip there leaves the digest alone but
    // damages the signature itself.
    for (size_t at : {size_t(0), size_t(q - 1), size_t(q + d), body.size() - 1, size_t(q + 8), size_t(q + d - 1)}) {
        Bytes flipped = signedBody;
        flipped[at] ^= 0x80;
        EXPECT_EQ(check(flipped, 0, body.size(), q, d), R::WeakFailed) << at;
    }
    Bytes kind = signedBody;
    kind[q] = 1;
    EXPECT_EQ(check(kind, 0, body.size(), q, d), R::WeakUnknownKind);

    // Positions from an unchecked block table: never outside the range, and
    // never without room for the header and a signature.
    struct Case {
        // The first three cases leave no room for a signature, the next three lie partly or wholly
        // outside the range. The last two would wrap in 64 bits: (2^64 - 5) + 72 gives 67, and
        // 65530 + (2^64 - 1) gives 65529, so comparing the plain sum with end would let them pass.
        uint64_t start, end, q, d;
    } refused[] = {
        {0, body.size(), q, 8},           {0, body.size(), q, 4},       {0, body.size(), q, 0},
        {q + 1, body.size(), q, d},       {0, q + d - 1, q, d},         {0, body.size(), body.size() + 10, d},
        {0, body.size(), ~uint64_t(0) - 4, d}, {0, body.size(), q, ~uint64_t(0)},
    };
    for (const Case& c : refused)
        EXPECT_EQ(check(signedBody, c.start, c.end, c.q, c.d), R::WeakFailed) << c.start << " " << c.q << " " << c.d;
    // A key blob CryptoAPI refuses is a failure of the machinery.
    IOUnit* unit = MemoryUnit(signedBody);
    uint8_t badBlob[84] = {};
    // The result is None and not WeakFailed: the signature was never judged, because the key could
    // not be imported.
    EXPECT_EQ(CheckWeak(unit, 0, body.size(), q, d, badBlob, sizeof badBlob), R::None);
    IOUnit::Release(unit);
}

// ---- The archive functions --------------------------------------------------------------------

ZvkTest::Entry Plain(const char* name, Bytes data, bool listed = true)
{
    ZvkTest::Entry entry;
    entry.name = name;
    entry.data = std::move(data);
    entry.listed = listed;
    return entry;
}

// Fixture for the public functions. It signs with the built-in keys' private halves, so the
// functions can be called without a key and still find a valid signature.
class ArchiveSignatures : public SignatureData {
protected:
    void SetUp() override
    {
        SignatureData::SetUp();
        // An ASSERT that failed in the base SetUp has only ended that function. Without this
        // return the setup would go on with keys or data that did not load.
        if (HasFatalFailure())
            return;
        if (!builtInWeak.Load("signature\\built-in-weak") || !builtInStrong.Load("signature\\built-in-strong")
            || !builtInWeak.HasPrivate() || !builtInStrong.HasPrivate())
            GTEST_SKIP() << "the build's private keys are not in its tree (a public key file was given)";
    }
    void TearDown() override
    {
        // Handles are closed in the order they were opened, before the base fixture is torn down.
        for (ArchiveHandle archive : opened)
            TFileCloseArchive(archive);
        SignatureData::TearDown();
    }

    // data.bin, "(signature)" of 72 bytes and more.bin, after 1024 bytes
    // that are not the archive's.
    static TestArchive Unsigned()
    {
        // The signature file is entry 1, the index the tests pass to SignWeak, SetBlock and
        // DataPosition. Its 72 zero bytes reserve room for the 8-byte header and a 64-byte
        // signature.
        return BuildArchive({Plain("data.bin", ZvkTest::Text(3000, 1)), Plain("(signature)", Bytes(72, 0), false),
                             Plain("more.bin", ZvkTest::Random(70000, 2))},
                            Bytes(1024, 'p'));
    }
    TestArchive SignedBoth()
    {
        TestArchive archive = Unsigned();
        // The weak signature has to come first: it is written into the archive, and the strong
        // digest covers those bytes. In the reverse order it would invalidate the strong block.
        archive.SignWeak(1, builtInWeak);
        archive.SignStrong(builtInStrong, nullptr);
        return archive;
    }
    ArchiveHandle Open(const Bytes& bytes)
    {
        ArchiveHandle archive = ZvkTest::OpenBytes(bytes, 0, 0, "signed.zvk");
        EXPECT_NE(archive, nullptr);
        // Only handles that opened are recorded, so TearDown never closes a null one. A test that
        // closes its handle itself must not get it from here.
        if (archive)
            opened.push_back(archive);
        return archive;
    }
    // (strong, weak, both) codes and the results.
    struct Codes {
        int strong, weak, both;
        bool strongOk, weakOk, bothOk;
    };
    Codes Check(const Bytes& bytes)
    {
        // The checks return 0, 1, 2, 3 or 5, so a -1 left over means that a function did not write
        // its result.
        Codes codes{-1, -1, -1, false, false, false};
        ArchiveHandle archive = Open(bytes);
        // Null pointers with zero sizes select the built-in key; a partly given key is refused
        // instead.
        codes.strongOk = TFileAuthenticateArchiveEx(archive, &codes.strong, nullptr, 0, nullptr, 0, nullptr);
        codes.weakOk = TFileAuthenticateArchiveCrypto(archive, &codes.weak);
        codes.bothOk = TFileAuthenticateArchive(archive, &codes.both);
        return codes;
    }

    RsaKey builtInWeak, builtInStrong;
    std::vector<ArchiveHandle> opened;
};

TEST_F(ArchiveSignatures, TheBuiltInKeysAreTheBuildTreesKeys)
{
    // The signing in this fixture rests on this equality. If the library held other keys, the
    // signed archives below would fail for that reason alone.
    EXPECT_EQ(Bytes(BuiltInStrongModulus, BuiltInStrongModulus + 256), builtInStrong.n);
    EXPECT_EQ(Bytes(BuiltInStrongExponent, BuiltInStrongExponent + 4), builtInStrong.e);
    EXPECT_EQ(Bytes(BuiltInWeakKeyBlob, BuiltInWeakKeyBlob + BuiltInWeakKeyBlobSize), builtInWeak.blob);
}

TEST_F(ArchiveSignatures, SignedArchiveVerifiesBothWays)
{
    TestArchive archive = SignedBoth();
    Codes codes = Check(archive.bytes);
    EXPECT_TRUE(codes.strongOk && codes.weakOk && codes.bothOk);
    EXPECT_EQ(codes.strong, R::Authenticated);
    EXPECT_EQ(codes.weak, R::Authenticated);
    EXPECT_EQ(codes.both, R::Authenticated);
    // Bytes before the header and after the strong block are not the archive's.
    Bytes outside = archive.bytes;
    // Offset 100 lies within the 1024 bytes before the header, and the appended byte comes after
    // the strong block.
    outside[100] ^= 0xFF;
    outside.push_back(0);
    codes = Check(outside);
    EXPECT_EQ(codes.strong, R::Authenticated);
    EXPECT_EQ(codes.weak, R::Authenticated);
}

TEST_F(ArchiveSignatures, AnyChangedByteOfTheArchiveFailsBothChecks)
{
    TestArchive archive = SignedBoth();
    // Covers the header, the first file, the last byte of the 70000-byte third file, the block
    // table and the last byte before the archive end.
    for (uint64_t at : {archive.headerPosition + 8, archive.DataPosition(0) + 5, archive.DataPosition(2) + 69999,
                        archive.layout.blockTable + 3, archive.archiveEnd - 1}) {
        Bytes changed = archive.bytes;
        changed[at] ^= 0x10;
        ArchiveHandle handle = Open(changed);
        if (!handle)
            continue;  // a header or table the reader refuses
        int strong = -1, weak = -1, both = -1;
        EXPECT_FALSE(TFileAuthenticateArchiveEx(handle, &strong, nullptr, 0, nullptr, 0, nullptr));
        EXPECT_EQ(strong, R::Failed) << at;
        EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_AUTHENTICATED);
        TFileAuthenticateArchiveCrypto(handle, &weak);
        EXPECT_NE(weak, R::Authenticated) << at;
        EXPECT_FALSE(TFileAuthenticateArchive(handle, &both));
        // The strong check fails first, then the weak one is asked, and its code is the one the
        // combined function reports.
        EXPECT_EQ(both, weak) << "the last check's code";
    }
}

TEST_F(ArchiveSignatures, EachCheckStandsAlone)
{
    // A good strong block decides alone: the broken weak one is never asked.
    TestArchive strongOnly = Unsigned();
    // The signature file stays all zeros. Its kind 0 and its size are acceptable, so the weak
    // check goes on to verify and gives WeakFailed.
    strongOnly.SignStrong(builtInStrong, nullptr);
    Codes codes = Check(strongOnly.bytes);
    EXPECT_EQ(codes.strong, R::Authenticated);
    EXPECT_EQ(codes.weak, R::WeakFailed);
    EXPECT_TRUE(codes.bothOk);
    EXPECT_EQ(codes.both, R::Authenticated);

    // No block: no strong result and no error, then the weak check decides.
    TestArchive weakOnly = Unsigned();
    weakOnly.SignWeak(1, builtInWeak);
    // Cleared beforehand, so the 0 expected below shows that a missing strong block is not
    // reported as an error.
    TFileSetLastError(0);
    int strong = -1;
    ArchiveHandle handle = Open(weakOnly.bytes);
    EXPECT_FALSE(TFileAuthenticateArchiveEx(handle, &strong, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(strong, R::None);
    EXPECT_EQ(TFileGetLastError(), 0u);
    codes = Check(weakOnly.bytes);
    EXPECT_TRUE(codes.bothOk);
    EXPECT_EQ(codes.both, R::Authenticated);

    // Neither: the weak check's "no signature".
    TestArchive bare = BuildArchive({Plain("data.bin", ZvkTest::Text(100, 3))}, {});
    // Without a signature file the weak check gives Failed, whereas an entry that exists but does
    // not verify gives WeakFailed.
    codes = Check(bare.bytes);
    EXPECT_EQ(codes.strong, R::None);
    EXPECT_EQ(codes.weak, R::Failed);
    EXPECT_FALSE(codes.bothOk);
    EXPECT_EQ(codes.both, R::Failed);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_AUTHENTICATED);
}

TEST_F(ArchiveSignatures, CallerKeyAndText)
{
    TestArchive archive = Unsigned();
    // Signed with the caller's key and a text, so both must match. The last case has the right
    // text but uses the built-in key, and fails.
    archive.SignStrong(strongKey, text.c_str());
    ArchiveHandle handle = Open(archive.bytes);
    struct Case {
        const char* text;
        bool ownKey;
        int code;
    } cases[] = {
        {text.c_str(), true, R::Authenticated}, {"another text", true, R::Failed},
        {nullptr, true, R::Failed},             {text.c_str(), false, R::Failed},
    };
    for (const Case& c : cases) {
        int code = -1;
        bool ok = c.ownKey ? TFileAuthenticateArchiveEx(handle, &code, strongKey.n.data(), 256, strongKey.e.data(), 4,
                                                        c.text)
                           : TFileAuthenticateArchiveEx(handle, &code, nullptr, 0, nullptr, 0, c.text);
        EXPECT_EQ(code, c.code) << (c.text ? c.text : "(null)") << c.ownKey;
        EXPECT_EQ(ok, c.code == R::Authenticated);
    }
}

TEST_F(ArchiveSignatures, AnUnusableKeyNeverFallsBackToTheBuiltInOne)
{
    // The archive carries a valid built-in signature, so a silent fallback would show up as
    // Authenticated in the cases below.
    TestArchive archive = SignedBoth();
    ArchiveHandle handle = Open(archive.bytes);
    // One byte above the limit. The cases cover a missing exponent, a missing modulus, an empty
    // exponent, a 20-byte modulus just under the minimum of 21, and a modulus and an exponent of
    // 1025 bytes.
    Bytes big(MaxKeySize + 1, 1);
    struct Case {
        const uint8_t* modulus;
        uint32_t modulusSize;
        const uint8_t* exponent;
        uint32_t exponentSize;
    } cases[] = {
        {builtInStrong.n.data(), 256, nullptr, 0},    {nullptr, 0, builtInStrong.e.data(), 4},
        {builtInStrong.n.data(), 256, builtInStrong.e.data(), 0},
        {builtInStrong.n.data(), 20, builtInStrong.e.data(), 4},
        {big.data(), MaxKeySize + 1, builtInStrong.e.data(), 4},
        {builtInStrong.n.data(), 256, big.data(), MaxKeySize + 1},
    };
    for (const Case& c : cases) {
        int code = -1;
        EXPECT_FALSE(TFileAuthenticateArchiveEx(handle, &code, c.modulus, c.modulusSize, c.exponent, c.exponentSize,
                                                nullptr));
        EXPECT_EQ(code, R::None) << c.modulusSize << " " << c.exponentSize;
        // The code is None as for an archive without a block; the error value is what tells a
        // refused key from a missing signature.
        EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_PARAMETER);
    }
}

TEST_F(ArchiveSignatures, MalformedSignatureFilesAreRefusedUnread)
{
    // The block table places "(signature)" anywhere; only a plain file with
    // room for its header, between the header and the archive end, is read.
    TestArchive base = SignedBoth();
    // Block table offsets count from the archive header, not from the start of the unit, so the
    // 1024 bytes in front are subtracted.
    uint32_t inArchive = uint32_t(base.DataPosition(1) - base.headerPosition);
    uint32_t pastEnd = uint32_t(base.bytes.size() + 4096);
    // In the last case only the 8 header bytes lie before the archive end. The strong block
    // follows there, so the other 64 bytes can be read, and the refusal has to come from the range
    // and not from a failed read.
    struct Case {
        const char* what;
        uint32_t offset, storedSize, fileSize;
        int code;
    } cases[] = {
        {"as signed", inArchive, 72, 72, R::Authenticated},
        {"shorter than its header", inArchive, 4, 4, R::WeakFailed},
        {"only its header", inArchive, 8, 8, R::WeakFailed},
        {"past the archive end", pastEnd, 72, 72, R::WeakFailed},
        {"running past the archive end", uint32_t(base.archiveEnd - base.headerPosition - 8), 72, 72, R::WeakFailed},
    };
    for (const Case& c : cases) {
        TestArchive archive = base;
        archive.SetBlock(1, Zorvak::BlockEntry{c.offset, c.storedSize, c.fileSize, Zorvak::BlockFlags::Exists});
        // The block table changed: sign again, except where the entry cannot be read.
        if (c.code == R::Authenticated)
            archive.SignWeak(1, builtInWeak);
        int code = -1;
        ArchiveHandle handle = Open(archive.bytes);
        EXPECT_EQ(TFileAuthenticateArchiveCrypto(handle, &code), c.code == R::Authenticated) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        if (c.code != R::Authenticated) {
            EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_AUTHENTICATED) << c.what;
        }
    }
    // A kind other than 0.
    TestArchive kind = Unsigned();
    kind.SignWeak(1, builtInWeak);
    // This byte lies in the range hashed as zeros, so the signature would still match. The kind
    // alone leads to the refusal.
    kind.bytes[kind.DataPosition(1)] = 2;
    EXPECT_EQ(Check(kind.bytes).weak, R::WeakUnknownKind);
}

TEST_F(ArchiveSignatures, ArchivesThatCannotBeChecked)
{
    TestArchive archive = SignedBoth();
    ArchiveHandle handle = Open(archive.bytes);
    int code = -1;
    // Changes have begun: neither check verifies.
    ArchiveRecord* record = GetArchivePtr(handle, false);
    ASSERT_NE(record, nullptr);
    // A close callback on the record is what marks the archive as changed here. The strong check
    // then answers None and the weak one Failed, each its own code for nothing to verify.
    record->closeCallback = [](ArchiveRecord*) { return true; };
    EXPECT_FALSE(TFileAuthenticateArchiveEx(handle, &code, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(code, R::None);
    EXPECT_FALSE(TFileAuthenticateArchiveCrypto(handle, &code));
    EXPECT_EQ(code, R::Failed);
    // Removed again, because the view below refers to the same archive and is expected to verify.
    record->closeCallback = nullptr;

    // A view is checked as its archive.
    ArchiveHandle view = nullptr;
    ASSERT_TRUE(TFileOpenArchiveView(handle, "sub", 0, &view));
    opened.push_back(view);
    EXPECT_TRUE(TFileAuthenticateArchive(view, &code));
    // The result pointer may be null; the return value then carries the answer alone.
    EXPECT_TRUE(TFileAuthenticateArchiveCrypto(view, nullptr));

    // A folder archive has nothing to check.
    ArchiveHandle folder = nullptr;
    ASSERT_TRUE(TFileOpenArchive(std::getenv("VARDMOOR_TESTDATA"), 0, 0, &folder));
    opened.push_back(folder);
    EXPECT_FALSE(TFileAuthenticateArchive(folder, &code));
    EXPECT_EQ(code, R::None);

    // A closed handle.
    ArchiveHandle closed = ZvkTest::OpenBytes(archive.bytes, 0, 0, "closed.zvk");
    ASSERT_TRUE(TFileCloseArchive(closed));
    // The folder check left None in code. Without this reset, the same value expected below would
    // prove nothing.
    code = -1;
    EXPECT_FALSE(TFileAuthenticateArchive(closed, &code));
    EXPECT_EQ(code, R::None);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace Vardmoor
