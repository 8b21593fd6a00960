/*
 * Signs test archives in place with two independent signatures, both ending in a private-key
 * operation on little-endian numbers. The weak one fills an entry reserved inside the archive, the
 * strong one is appended behind the archive's end. SignArchiveFile drives the rest: it locates the
 * entry through the archive reader, cuts the file at the archive's end, writes the weak signature
 * and then makes the strong one. That order matters, since the strong hash covers the weak
 * signature's bytes.
 */
#include "TestSupport/ArchiveSigning.h"

#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/BigNum/BigNum.h"
#include "Packages/Zorvak/TFile.h"
#include "System/Hash/Hash.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace TestSupport {

using namespace Zorvak;

bool RsaKey::Load(const std::string& prefix)
{
    // A file that can't be read gives an empty number. Only n and e are required, so a public key
    // loads too; ask HasPrivate before signing.
    n = ReadDataVector(prefix + "-n.bin");
    e = ReadDataVector(prefix + "-e.bin");
    d = ReadDataVector(prefix + "-d.bin");
    blob = ReadDataVector(prefix + "-blob.bin");
    return !n.empty() && !e.empty();
}

Bytes RsaPrivate(const RsaKey& key, const Bytes& message)
{
    BigNumPool* pool = BigNumPool::Create();
    BigNum base, exponent, modulus;
    BigNum::FromBytes(&base, message.data(), uint32_t(message.size()));
    BigNum::FromBytes(&exponent, key.d.data(), uint32_t(key.d.size()));
    BigNum::FromBytes(&modulus, key.n.data(), uint32_t(key.n.size()));
    BigNum::ModExp(base, pool, &pool->value, &exponent, &modulus);
    // Takes the modulus' full length whatever count Export reports, so signatures of one key all
    // have the same size.
    Bytes signature(key.n.size());
    uint32_t count = 0;
    BigNumPool::Export(pool, signature.data(), uint32_t(signature.size()), &count);
    BigNumPool::Destroy(pool);
    return signature;
}

Bytes SignStrong(const RsaKey& key, const uint8_t* bytes, size_t length, const char* text)
{
    SHA1State state;
    SHA1::Init(&state);
    SHA1::Update(&state, bytes, uint32_t(length));
    // The text enters the hash but not the file, so a check has to supply the same text.
    if (text)
        SHA1::Update(&state, text, uint32_t(strlen(text)));
    // Little-endian: the 20 hash bytes come first, then the filling, with 0x0B as the most
    // significant byte. A 256-byte key gets 235 bytes of filling. The low top byte keeps the
    // number below a modulus whose top bit is set.
    Bytes block(key.n.size(), 0xBB);
    SHA1::Final(&state, block.data());
    block.back() = 0x0B;
    Bytes tail = {'N', 'G', 'I', 'S'};
    Bytes signature = RsaPrivate(key, block);
    tail.insert(tail.end(), signature.begin(), signature.end());
    return tail;
}

Bytes SignWeakDigest(const RsaKey& key, const uint8_t* md5)
{
    // 00 01 FF.. 00, the DER prefix of an MD5 DigestInfo, the digest: as a
    // big-endian number, so reversed into the little-endian message.
    static const uint8_t digestInfo[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                         0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    // For a 64-byte key this becomes 00 01, 27 bytes of FF, 00, 18 bytes of prefix and 16 of
    // digest.
    Bytes encoded(key.n.size(), 0xFF);
    encoded[0] = 0x00;
    encoded[1] = 0x01;
    size_t tail = sizeof digestInfo + 16;
    encoded[encoded.size() - tail - 1] = 0x00;
    memcpy(&encoded[encoded.size() - tail], digestInfo, sizeof digestInfo);
    memcpy(&encoded[encoded.size() - 16], md5, 16);
    return RsaPrivate(key, Bytes(encoded.rbegin(), encoded.rend()));
}

void WeakDigest(const Bytes& bytes, uint64_t start, uint64_t end, uint64_t q, uint64_t d, uint8_t* md5)
{
    // A signature can't cover itself, so its range is zeroed, in a copy that leaves the caller's
    // bytes alone. With start 20 and q 100, clearing begins at index 80.
    Bytes copy(bytes.begin() + start, bytes.begin() + end);
    memset(&copy[q - start], 0, size_t(d));
    MD5::Hash(copy.data(), uint32_t(copy.size()), md5);
}

bool SignArchiveFile(const std::string& path, const RsaKey* weak, const RsaKey* strong, const char* text)
{
    // Where the signature entry's bytes lie, as the library reads them.
    uint64_t q = 0, d = 0;
    if (weak) {
        ArchiveHandle archive = nullptr;
        if (!TFileOpenArchive(path.c_str(), 0, 0, &archive))
            return false;
        IOUnit* file = nullptr;
        bool found = TFileOpenFileEx(archive, SignatureName, 0, &file) == TFileLocateResult::ArchiveFile;
        if (found) {
            auto* entry = static_cast<IOZorvakUnit*>(file);
            q = entry->GetDataPosition();
            found = entry->GetFileCompressedSize(&d) && d == WeakSignatureEntrySize;
        }
        if (file)
            TFileCloseFile(file);
        // Has to be closed before the rewrite, as WriteBytes opens the file without sharing.
        TFileCloseArchive(archive);
        if (!found)
            return false;
    }
    Bytes bytes = ReadByteVector(path);
    if (bytes.size() < HeaderReadSize)
        return false;
    ArchiveHeader header = ReadArchiveHeader(bytes.data());
    uint64_t end = ComputeArchiveEnd(header, 0, bytes.size());
    if (end > bytes.size() || q + d > end)
        return false;
    // Drops whatever follows the archive, such as an earlier strong signature, so signing again
    // doesn't stack blocks.
    bytes.resize(size_t(end));
    if (weak) {
        uint8_t md5[16];
        WeakDigest(bytes, 0, end, q, d, md5);
        Bytes signature = SignWeakDigest(*weak, md5);
        // 8 leading bytes and 64 of signature make 72, so a key of another size is refused before
        // the file is touched.
        if (signature.size() + 8 != d)
            return false;
        memset(&bytes[size_t(q)], 0, 8);
        memcpy(&bytes[size_t(q) + 8], signature.data(), signature.size());
    }
    if (strong) {
        Bytes tail = SignStrong(*strong, bytes.data(), bytes.size(), text);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
    }
    return WriteBytes(path, bytes);
}

}  // namespace TestSupport
}  // namespace Vardmoor
