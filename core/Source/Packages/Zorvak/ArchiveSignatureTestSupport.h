// The signature tests' signer, digests and archives. The library only checks
// signatures; the tests make them with the private halves of the keys, on
// the library's own big numbers, and compare them with openssl's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Packages/Zorvak/ArchiveBuilderTestSupport.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/TFile.h"
#include "TestSupport/ArchiveSigning.h"

namespace Vardmoor::SignatureTest {

using ZvkTest::Bytes;

// A file of TestDataSignature.sh's folder; empty when it is missing.
Bytes ReadSignatureData(const std::string& name);

// The signer, shared with the install layer's tests. Keys load from the data
// folder, so prefixes name signature\ too.
using TestSupport::RsaKey;
using TestSupport::RsaPrivate;
using TestSupport::SignStrong;
using TestSupport::SignWeakDigest;
using TestSupport::WeakDigest;

// An archive of the reader's test builder, to be signed: plain files, the
// name list and the attributes after them.
struct TestArchive {
    Bytes bytes;
    ZvkTest::Layout layout;
    uint64_t headerPosition = 0;
    uint64_t archiveEnd = 0;

    // Absolute position of the data of the entry of this index.
    uint64_t DataPosition(uint32_t index) const { return layout.dataPosition[index]; }
    // The block-table entry of this index, enciphered again.
    void SetBlock(uint32_t index, const Zorvak::BlockEntry& entry);
    // Writes kind 0, the reserved word and the weak signature into the
    // entry of this index, which must be of 8 + key size bytes.
    void SignWeak(uint32_t index, const RsaKey& key);
    // Replaces everything after the archive end by the strong block.
    void SignStrong(const RsaKey& key, const char* text);
    Zorvak::BlockEntry ReadBlockEntryAt(uint32_t index) const;
};
// The entries stored plain after the lead bytes (a multiple of 512 long, for
// the header scan to find the header).
TestArchive BuildArchive(const std::vector<ZvkTest::Entry>& entries, const Bytes& lead);

}  // namespace Vardmoor::SignatureTest
