#include "Packages/Zorvak/ArchiveSignatureTestSupport.h"

#include <cstring>

#include "Packages/Zorvak/BigNum/BigNum.h"
#include "System/Hash/Hash.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor::SignatureTest {

using namespace Zorvak;

Bytes ReadSignatureData(const std::string& name) { return TestSupport::ReadDataVector("signature\\" + name); }

bool RsaKey::Load(const std::string& prefix)
{
    n = ReadSignatureData(prefix + "-n.bin");
    e = ReadSignatureData(prefix + "-e.bin");
    d = ReadSignatureData(prefix + "-d.bin");
    blob = ReadSignatureData(prefix + "-blob.bin");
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
    if (text)
        SHA1::Update(&state, text, uint32_t(strlen(text)));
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
    Bytes copy(bytes.begin() + start, bytes.begin() + end);
    memset(&copy[q - start], 0, size_t(d));
    MD5::Hash(copy.data(), uint32_t(copy.size()), md5);
}

// ---- Archives ----------------------------------------------------------------------------

void TestArchive::SetBlock(uint32_t index, const BlockEntry& entry)
{
    uint8_t* table = &bytes[layout.blockTable];
    uint32_t size = layout.blockCount * BlockEntrySize;
    // Each enciphered word depends on the plain words before it: the whole
    // table is deciphered and enciphered again.
    DecipherBlock(table, size, BlockTableKey);
    WriteBlockEntry(entry, table + index * BlockEntrySize);
    EncipherBlock(table, size, BlockTableKey);
}

void TestArchive::SignWeak(uint32_t index, const RsaKey& key)
{
    uint64_t q = DataPosition(index);
    uint64_t d = ReadBlockEntryAt(index).fileSize;
    uint8_t md5[16];
    WeakDigest(bytes, headerPosition, archiveEnd, q, d, md5);
    Bytes signature = SignWeakDigest(key, md5);
    memset(&bytes[q], 0, 8);
    memcpy(&bytes[q + 8], signature.data(), signature.size());
}

void TestArchive::SignStrong(const RsaKey& key, const char* text)
{
    bytes.resize(archiveEnd);
    Bytes tail = SignatureTest::SignStrong(key, &bytes[headerPosition], archiveEnd - headerPosition, text);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
}

BlockEntry TestArchive::ReadBlockEntryAt(uint32_t index) const
{
    Bytes table(bytes.begin() + layout.blockTable, bytes.begin() + layout.blockTable + layout.blockCount * BlockEntrySize);
    DecipherBlock(table.data(), uint32_t(table.size()), BlockTableKey);
    return ReadBlockEntry(&table[index * BlockEntrySize]);
}

TestArchive BuildArchive(const std::vector<ZvkTest::Entry>& entries, const Bytes& lead)
{
    TestArchive archive;
    ZvkTest::Options options;
    options.lead = lead;
    archive.bytes = ZvkTest::BuildArchive(entries, options, &archive.layout);
    archive.headerPosition = archive.layout.headerPosition;
    ArchiveHeader header = ReadArchiveHeader(&archive.bytes[archive.headerPosition]);
    archive.archiveEnd = ComputeArchiveEnd(header, archive.headerPosition, archive.bytes.size());
    return archive;
}

}  // namespace Vardmoor::SignatureTest
