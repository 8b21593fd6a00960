// Archive signatures: the strong check on the library's own big numbers and
// the weak check through CryptoAPI.
//
// The weak check runs in a verify-only CryptoAPI context: it creates and
// deletes no key container, so checks in parallel cannot clash. It reads
// the archive through its unit in pieces instead of mapping the whole file:
// a 32-bit process cannot map an archive above about 1 GiB, and a streamed
// archive has no file to map.
#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "Packages/Zorvak/ArchiveSignatureKeys.h"
#include "Packages/Zorvak/ArchiveSignatureLocal.h"
#include "Packages/Zorvak/BigNum/BigNum.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {

namespace ArchiveSignature {

constinit const uint8_t* const BuiltInWeakKeyBlob = ArchiveSignatureKeys::WeakKeyBlob;
constinit const uint32_t BuiltInWeakKeyBlobSize = sizeof ArchiveSignatureKeys::WeakKeyBlob;
constinit const uint8_t* const BuiltInStrongModulus = ArchiveSignatureKeys::StrongModulus;
constinit const uint8_t* const BuiltInStrongExponent = ArchiveSignatureKeys::StrongExponent;
static_assert(sizeof ArchiveSignatureKeys::WeakKeyBlob == 84);
static_assert(sizeof ArchiveSignatureKeys::StrongModulus == BuiltInStrongModulusSize);
static_assert(sizeof ArchiveSignatureKeys::StrongExponent == BuiltInStrongExponentSize);

namespace {

constexpr uint8_t StrongMagic[4] = {'N', 'G', 'I', 'S'};

// A block of ReadPiece bytes for one check.
class PieceBuffer {
public:
    PieceBuffer() : data_(static_cast<uint8_t*>(VM_ALLOC_ZERO(ReadPiece, "ArchiveSignature"))) {}
    ~PieceBuffer() { VM_FREE(data_); }
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;
    uint8_t* Data() const { return data_; }

private:
    uint8_t* data_;
};

// Hands [start, end) of the unit to consume piece by piece; false at the
// first failed read or refused piece.
template <class Consume>
bool ReadRange(IOUnit* unit, uint64_t start, uint64_t end, uint8_t* buffer, Consume consume)
{
    for (uint64_t position = start; position < end;) {
        uint32_t length = end - position < ReadPiece ? uint32_t(end - position) : ReadPiece;
        if (!unit->Read(buffer, position, length, nullptr) || !consume(buffer, length))
            return false;
        position += length;
    }
    return true;
}

}  // namespace

// ---- Strong check ---------------------------------------------------------------------

StrongSignatureContext::StrongSignatureContext(uint32_t signatureSize, uint32_t exponentSize)
    : signatureSize(signatureSize),
      exponentSize(exponentSize),
      heldCount(0),
      holdCapacity(signatureSize + 4),
      holdBack(new uint8_t[signatureSize + 4])
{
    SHA1::Init(&sha1);
}

StrongSignatureContext::~StrongSignatureContext() { delete[] holdBack; }

void StrongSignatureContext::Feed(const void* bytes, uint32_t length)
{
    auto* input = static_cast<const uint8_t*>(bytes);
    if (length >= holdCapacity) {
        // Everything held and all but the input's last bytes are hashed.
        SHA1::Update(&sha1, holdBack, heldCount);
        SHA1::Update(&sha1, input, length - holdCapacity);
        memcpy(holdBack, input + (length - holdCapacity), holdCapacity);
        heldCount = holdCapacity;
        return;
    }
    uint32_t excess = heldCount + length > holdCapacity ? heldCount + length - holdCapacity : 0;
    if (excess) {
        SHA1::Update(&sha1, holdBack, excess);
        memmove(holdBack, holdBack + excess, heldCount - excess);
        heldCount -= excess;
    }
    memcpy(holdBack + heldCount, input, length);
    heldCount += length;
}

bool StrongSignatureContext::Verify(const uint8_t* modulus, const uint8_t* exponent) const
{
    uint32_t a = signatureSize;
    if (a < MinModulusSize || heldCount != holdCapacity || memcmp(holdBack, StrongMagic, 4) != 0)
        return false;
    ByteBuffer expected(a);
    SHA1State state = sha1;  // the context stays as it is
    SHA1::Final(&state, expected.Data());
    memset(expected.Data() + 20, 0xBB, a - 21);
    expected.Data()[a - 1] = 0x0B;

    ByteBuffer block(a);
    memcpy(block.Data(), holdBack + 4, a);
    BigNumPoolPair key;
    BigNum::FromBytes(&key.modulus.value, modulus, a);
    BigNum::FromBytes(&key.exponent.value, exponent, exponentSize);
    // A zero modulus leaves zeros, which never equal the expected block.
    RsaPublicOperation(a, &key, block.Data());
    return memcmp(block.Data(), expected.Data(), a) == 0;
}

int CheckStrong(IOUnit* unit, uint64_t start, uint64_t end, const uint8_t* modulus, uint32_t modulusSize,
                const uint8_t* exponent, uint32_t exponentSize, const char* text)
{
    StrongSignatureContext context(modulusSize, exponentSize);
    PieceBuffer buffer;
    // A failed read leaves the digest short, so the check fails below.
    ReadRange(unit, start, end, buffer.Data(), [&](const uint8_t* bytes, uint32_t length) {
        context.Feed(bytes, length);
        return true;
    });
    if (text)
        context.Feed(text, uint32_t(strlen(text)));
    if (!unit->Read(buffer.Data(), end, context.holdCapacity, nullptr))
        return TFileAuthenticateResult::None;
    context.Feed(buffer.Data(), context.holdCapacity);
    return context.Verify(modulus, exponent) ? TFileAuthenticateResult::Authenticated
                                             : TFileAuthenticateResult::Failed;
}

// ---- Weak check -------------------------------------------------------------------------

namespace {

// The CryptoAPI calls, resolved by name for each check; all nine are needed.
class CryptoApi {
public:
    using AcquireContextA = BOOL(WINAPI*)(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD);
    using CreateHash = BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
    using DestroyHash = BOOL(WINAPI*)(HCRYPTHASH);
    using DestroyKey = BOOL(WINAPI*)(HCRYPTKEY);
    using HashData = BOOL(WINAPI*)(HCRYPTHASH, const BYTE*, DWORD, DWORD);
    using ImportKey = BOOL(WINAPI*)(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*);
    using ReleaseContext = BOOL(WINAPI*)(HCRYPTPROV, DWORD);
    using SignHashA = BOOL(WINAPI*)(HCRYPTHASH, DWORD, LPCSTR, DWORD, BYTE*, DWORD*);
    using VerifySignatureA = BOOL(WINAPI*)(HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCSTR, DWORD);

    AcquireContextA acquireContext = nullptr;
    CreateHash createHash = nullptr;
    DestroyHash destroyHash = nullptr;
    DestroyKey destroyKey = nullptr;
    HashData hashData = nullptr;
    ImportKey importKey = nullptr;
    ReleaseContext releaseContext = nullptr;
    SignHashA signHash = nullptr;
    VerifySignatureA verifySignature = nullptr;

    CryptoApi() : library_(LoadLibraryA("advapi32.dll"))
    {
        if (!library_)
            return;
        loaded_ = Resolve(&acquireContext, "CryptAcquireContextA") && Resolve(&createHash, "CryptCreateHash")
                  && Resolve(&destroyHash, "CryptDestroyHash") && Resolve(&destroyKey, "CryptDestroyKey")
                  && Resolve(&hashData, "CryptHashData") && Resolve(&importKey, "CryptImportKey")
                  && Resolve(&releaseContext, "CryptReleaseContext") && Resolve(&signHash, "CryptSignHashA")
                  && Resolve(&verifySignature, "CryptVerifySignatureA");
    }
    ~CryptoApi()
    {
        if (library_)
            FreeLibrary(library_);
    }
    CryptoApi(const CryptoApi&) = delete;
    CryptoApi& operator=(const CryptoApi&) = delete;

    bool Loaded() const { return loaded_; }

private:
    template <class F>
    bool Resolve(F* function, const char* name)
    {
        *function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library_, name)));
        return *function != nullptr;
    }

    HMODULE library_;
    bool loaded_ = false;
};

// The provider context, key and hash of one check, released hash first.
struct CryptoSession {
    const CryptoApi& api;
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;

    explicit CryptoSession(const CryptoApi& api) : api(api) {}
    ~CryptoSession()
    {
        if (hash)
            api.destroyHash(hash);
        if (key)
            api.destroyKey(key);
        if (provider)
            api.releaseContext(provider, 0);
    }
    CryptoSession(const CryptoSession&) = delete;
    CryptoSession& operator=(const CryptoSession&) = delete;

    bool Open(const uint8_t* keyBlob, uint32_t keyBlobSize)
    {
        return api.acquireContext(&provider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)
               && api.importKey(provider, keyBlob, keyBlobSize, 0, 0, &key)
               && api.createHash(provider, CALG_MD5, 0, 0, &hash);
    }
    bool Hash(const uint8_t* bytes, uint32_t length) { return api.hashData(hash, bytes, length, 0) != FALSE; }
};

}  // namespace

int CheckWeak(IOUnit* unit, uint64_t start, uint64_t end, uint64_t q, uint64_t d, const uint8_t* keyBlob,
              uint32_t keyBlobSize)
{
    // The position and size come from the block table, which nothing has
    // checked yet: they must leave room for the header and lie in the range.
    if (q < start || d <= WeakHeaderSize || q > end || d > end - q)
        return TFileAuthenticateResult::WeakFailed;
    if (d - WeakHeaderSize > MaxWeakSignatureSize)
        return TFileAuthenticateResult::WeakFailed;
    uint8_t file[WeakHeaderSize + MaxWeakSignatureSize];
    if (!unit->Read(file, q, uint32_t(d), nullptr))
        return TFileAuthenticateResult::None;
    if (Zorvak::ReadLE32(file) != 0)
        return TFileAuthenticateResult::WeakUnknownKind;

    CryptoApi api;
    if (!api.Loaded())
        return TFileAuthenticateResult::None;
    CryptoSession session(api);
    if (!session.Open(keyBlob, keyBlobSize))
        return TFileAuthenticateResult::None;
    PieceBuffer buffer;
    auto hash = [&](const uint8_t* bytes, uint32_t length) { return session.Hash(bytes, length); };
    if (!ReadRange(unit, start, q, buffer.Data(), hash))
        return TFileAuthenticateResult::None;
    memset(buffer.Data(), 0, ReadPiece);
    for (uint64_t left = d; left > 0;) {
        uint32_t length = left < ReadPiece ? uint32_t(left) : ReadPiece;
        if (!session.Hash(buffer.Data(), length))
            return TFileAuthenticateResult::None;
        left -= length;
    }
    if (!ReadRange(unit, q + d, end, buffer.Data(), hash))
        return TFileAuthenticateResult::None;
    bool verified = api.verifySignature(session.hash, file + WeakHeaderSize, DWORD(d - WeakHeaderSize),
                                        session.key, nullptr, 0);
    return verified ? TFileAuthenticateResult::Authenticated : TFileAuthenticateResult::WeakFailed;
}

}  // namespace ArchiveSignature

// ---- The archive functions -----------------------------------------------------------------

namespace {

using namespace ArchiveSignature;

void SetResult(int* result, int value)
{
    if (result)
        *result = value;
}

// The archive whose bytes a handle's check reads: a view's is its parent.
// Null for an invalid handle.
ArchiveHandle SignedArchive(const ArchiveLock& probe)
{
    return probe.Get() && probe->IsView() ? probe->parent : probe.Get();
}

}  // namespace

bool TFileAuthenticateArchiveEx(ArchiveHandle archive, int* result, const uint8_t* modulus, uint32_t modulusSize,
                                const uint8_t* exponent, uint32_t exponentSize, const char* text)
{
    SetResult(result, TFileAuthenticateResult::None);
    bool hasModulus = modulus && modulusSize;
    bool hasExponent = exponent && exponentSize;
    if (!hasModulus && !hasExponent) {
        modulus = BuiltInStrongModulus;
        modulusSize = BuiltInStrongModulusSize;
        exponent = BuiltInStrongExponent;
        exponentSize = BuiltInStrongExponentSize;
    } else if (!hasModulus || !hasExponent || modulusSize < MinModulusSize || modulusSize > MaxKeySize
               || exponentSize > MaxKeySize) {
        // Half a key never falls back to the built-in one.
        ReportArchiveError(TFILE_ERROR_INVALID_PARAMETER, "TFileAuthenticateArchiveEx - TFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    ArchiveLock probe(archive, false);
    if (!probe)
        return false;
    ArchiveLock hold(SignedArchive(probe), true);
    if (!hold || !hold->unit || hold->closeCallback)
        return false;
    uint64_t start = hold->headerPosition;
    uint64_t end = hold->archiveEnd > start ? hold->archiveEnd : start;
    int code = CheckStrong(hold->unit, start, end, modulus, modulusSize, exponent, exponentSize, text);
    SetResult(result, code);
    if (code == TFileAuthenticateResult::Authenticated)
        return true;
    if (code == TFileAuthenticateResult::Failed)
        ReportArchiveError(TFILE_ERROR_NOT_AUTHENTICATED, "TFileAuthenticateArchiveEx - TFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

bool TFileAuthenticateArchiveCrypto(ArchiveHandle archive, int* result)
{
    SetResult(result, TFileAuthenticateResult::None);
    ArchiveLock probe(archive, false);
    if (!probe)
        return false;
    ArchiveLock hold(SignedArchive(probe), true);
    if (!hold || !hold->unit)
        return false;
    int code = TFileAuthenticateResult::Failed;
    IOUnit* file = nullptr;
    if (hold->closeCallback) {
        // Changes have begun: the signature no longer speaks for the bytes.
    } else if (TFileOpenFileEx(hold.Get(), Zorvak::SignatureName, TFileLocateFlags::ClosedArchives, &file)
               != TFileLocateResult::ArchiveFile) {
        // An entry the reader refuses (its data outside the unit, say) is a
        // bad signature, not a missing one.
        bool deleteMarker = false;
        if (FindHashEntry(hold.Get(), Zorvak::SignatureName, true, &deleteMarker) >= 0 && !deleteMarker)
            code = TFileAuthenticateResult::WeakFailed;
    } else {
        auto* zorvak = static_cast<IOZorvakUnit*>(file);
        uint64_t q = zorvak->GetDataPosition();
        uint64_t d = 0;
        uint64_t stored = 0;
        // Of unknown place or size, or not stored plain: it cannot be read
        // as a signature.
        if (q == ~uint64_t(0) || !file->GetSize(&d) || d == 0xFFFFFFFF || !zorvak->GetFileCompressedSize(&stored)
            || stored != d)
            code = TFileAuthenticateResult::WeakFailed;
        else
            code = CheckWeak(hold->unit, hold->headerPosition, hold->archiveEnd, q, d, BuiltInWeakKeyBlob,
                             BuiltInWeakKeyBlobSize);
    }
    TFileCloseFile(file);
    SetResult(result, code);
    if (code == TFileAuthenticateResult::Authenticated)
        return true;
    ReportArchiveError(TFILE_ERROR_NOT_AUTHENTICATED, "TFileAuthenticateArchiveCrypto - TFILE_ERROR_NOT_AUTHENTICATED");
    return false;
}

void TFileGetBuiltInStrongKey(const uint8_t** modulus, uint32_t* modulusSize, const uint8_t** exponent,
                              uint32_t* exponentSize)
{
    *modulus = ArchiveSignature::BuiltInStrongModulus;
    *modulusSize = ArchiveSignature::BuiltInStrongModulusSize;
    *exponent = ArchiveSignature::BuiltInStrongExponent;
    *exponentSize = ArchiveSignature::BuiltInStrongExponentSize;
}

bool TFileAuthenticateArchive(ArchiveHandle archive, int* result)
{
    int code = TFileAuthenticateResult::None;
    bool verified = TFileAuthenticateArchiveEx(archive, &code, nullptr, 0, nullptr, 0, nullptr)
                    || TFileAuthenticateArchiveCrypto(archive, &code);
    SetResult(result, code);
    return verified;
}

}  // namespace Vardmoor
