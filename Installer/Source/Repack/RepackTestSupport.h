// What the repack engine's tests share: bytes placed flush against a page
// that faults on any access, a record of the largest allocation, and the
// test data folder's files.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Repack/RepackBuffer.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace RepackTest {

using Bytes = std::vector<uint8_t>;

// A region whose last page is PAGE_NOACCESS: what is placed in it ends
// exactly where that page begins, so a read or write one byte past it
// faults.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t capacity);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    // A copy of the bytes ending at the guard page.
    uint8_t* Place(const uint8_t* bytes, size_t length);
    uint8_t* Place(const Bytes& bytes) { return Place(bytes.data(), bytes.size()); }

private:
    uint8_t* base_;
    size_t usable_;
};

// Allocations through the core allocator are watched while one lives (one
// at a time).
class AllocationWatch {
public:
    AllocationWatch();
    ~AllocationWatch();
    uint64_t Largest() const;
};

// A repack buffer on the heap (each holds a 4 MB store).
inline std::unique_ptr<RepackBuffer> NewBuffer()
{
    return std::make_unique<RepackBuffer>();
}

inline Bytes DataBytes(const std::string& name)
{
    return TestSupport::ReadDataVector(name);
}

inline Bytes Contents(const RepackBuffer& buffer)
{
    return Bytes(buffer.data, buffer.data + buffer.length);
}

}  // namespace RepackTest
}  // namespace Vardmoor
