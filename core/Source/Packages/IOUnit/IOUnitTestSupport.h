// Shared by the unit tests: a memory-backed bottom unit that records every
// request and fails on demand, a pass-through unit that logs its close and
// destruction, and a watch on the allocator. Scratch folders, fixtures and
// the file-stack hook come from TestSupport.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"

namespace Vardmoor {
namespace IOUnitTest {

struct Request {
    char operation;  // 'r' or 'w'
    uint64_t position;
    uint32_t length;
    bool operator==(const Request& other) const = default;
};

// The bottom of a test chain: a byte array that records each read and write.
class RecordingUnit final : public IOUnitWithIdentifier<IOUnitCode("fake")> {
public:
    // Own block, count 1.
    static RecordingUnit* Create(std::vector<uint8_t> bytes = {});

    bool Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count) override;
    bool Write(const void* buffer, uint64_t position, uint32_t length) override;
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    FileHandle* GetFile() override { return nullptr; }
    bool Close() override { return !failClose; }
    ~RecordingUnit() override;

    explicit RecordingUnit(std::vector<uint8_t> initial) : IOUnitWithIdentifier(nullptr), bytes(std::move(initial)) {}

    std::vector<uint8_t> bytes;
    std::vector<Request> requests;
    int failWrites = 0;  // the next this many writes fail
    bool failGetSize = false;
    bool failClose = false;
    bool* destroyed = nullptr;  // set by the destructor
};

// Forwards everything; logs "close NAME" and "destroy NAME".
class LoggingUnit final : public IOUnitWithIdentifier<IOUnitCode("logu")> {
public:
    static LoggingUnit* Create(IOUnitContainer* container, const char* name, std::vector<std::string>* log,
                               IOUnit* inner, bool failClose = false);
    bool Close() override;
    ~LoggingUnit() override;

    LoggingUnit(IOUnit* inner, const char* name, std::vector<std::string>* log, bool failClose)
        : IOUnitWithIdentifier(inner), name_(name), log_(log), failClose_(failClose)
    {
    }

private:
    const char* name_;
    std::vector<std::string>* log_;
    bool failClose_;
};

// Records the blocks this thread allocates and frees while it lives.
class AllocationWatch {
public:
    AllocationWatch();
    ~AllocationWatch();
    std::vector<void*> allocated;
    std::vector<void*> freed;
    // The event log of LoggingUnits, if one is given, gets "free" lines too.
    std::vector<std::string>* log = nullptr;
};

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed);

}  // namespace IOUnitTest
}  // namespace Vardmoor
