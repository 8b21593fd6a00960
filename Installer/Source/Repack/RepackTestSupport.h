// What the repack engine's tests share: bytes placed flush against a page
// that faults on any access, a record of the largest allocation, and the
// test data folder's files.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Repack/RepackBuffer.h"
#include "Repack/RepackTarget.h"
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
// at a time). With a ceiling, every request above it fails, as where the
// address space has no room for the block.
class AllocationWatch {
public:
    explicit AllocationWatch(uint64_t ceiling = 0);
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

// A target that keeps what it is asked: the outputs opened, the length of
// every write, how each ended; a failure can be planted in Open or Write.
class RecordingTarget : public RepackTarget {
public:
    struct Output {
        std::string name, sourceName, options;
        uint32_t length = 0;
        std::vector<uint32_t> writes;
        Bytes bytes;
        bool closed = false, aborted = false;
    };

    explicit RecordingTarget(bool chunks = true) : RepackTarget(ConflictResolution(), nullptr), chunks_(chunks) {}
    bool CanWriteInChunks() override { return chunks_; }
    InstallResult RegisterDestination(const std::string&) override { return InstallResult(); }
    InstallResult RegisterContainer() override { return InstallResult(); }
    InstallResult Prepare(const std::string&) override { return InstallResult(); }
    InstallResult Open(const std::string& name, const std::string& sourceName, uint32_t length,
                       const std::string& options) override;
    InstallResult Write(const void* bytes, uint32_t length) override;
    InstallResult Close() override;
    InstallResult Abort() override;
    InstallResult Postflight(const std::string&) override { return InstallResult(); }
    InstallResult ReleaseTarget() override { return InstallResult(); }
    double GetWorkFactor() override { return 1.0; }
    double GetSizeFactor() override { return 1.0; }

    std::vector<Output> outputs;
    InstallResult failOpen, failWrite;  // returned when not SUCCESS

private:
    bool chunks_;
};

// A run's state for one test: the run state, the conflict manager and the
// install log reset, the destination and target folder a scratch folder,
// pass 1; reset again at the end.
class ScopedRun {
public:
    explicit ScopedRun(const char* name);
    ~ScopedRun();
    ScopedRun(const ScopedRun&) = delete;
    ScopedRun& operator=(const ScopedRun&) = delete;
    const std::string& Path() const { return folder_.Path(); }
    std::string operator/(const std::string& name) const { return folder_ / name; }

private:
    TestSupport::ScratchFolder folder_;
};

// The lines of the install log's entry that hold the text.
int CountLogLines(const std::string& text);

// Bytes that no compression makes smaller (a seeded xorshift).
std::string Noise(size_t length);

}  // namespace RepackTest
}  // namespace Vardmoor
