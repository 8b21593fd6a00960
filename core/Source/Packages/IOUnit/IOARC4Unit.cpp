// The ARC4 unit: enciphers on the way down, deciphers on the way up.
#include <cstring>

#include "Packages/IOUnit/IOUnitLocal.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {

IOARC4Unit::IOARC4Unit(IOUnit* inner, const ARC4State& state, uint32_t capacity)
    : IOUnitWithIdentifier(inner), state_(state), capacity_(capacity), work_(nullptr)
{
    if (capacity_)
        work_ = static_cast<uint8_t*>(Memory::Allocate(capacity_, 0, "IOARC4Unit", 40, "IOARC4Unit"));
}

IOARC4Unit::~IOARC4Unit()
{
    if (work_)
        Memory::Free(work_, 0, "IOARC4Unit", 59, "IOARC4Unit");
}

bool IOARC4Unit::Write(const void* buffer, uint64_t position, uint32_t length)
{
    if (length > capacity_)
        return false;
    // The caller's bytes stay as they are; the cipher text is our own copy.
    if (length)
        memmove(work_, buffer, length);
    ARC4::Process(&state_, work_, length);
    return inner_->Write(work_, position, length);
}

bool IOARC4Unit::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    if (!inner_->Read(buffer, position, length, count))
        return false;
    ARC4::Process(&state_, buffer, count ? *count : length);
    return true;
}

}  // namespace Vardmoor
