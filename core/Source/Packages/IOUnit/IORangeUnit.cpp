// The range unit: a window [start, end) onto its inner unit, seen from 0.
#include <algorithm>

#include "Packages/IOUnit/IOUnitLocal.h"

namespace Vardmoor {

namespace {
constexpr uint64_t MaxPosition = 0x7FFFFFFFFFFFFFFFull;
}

bool IORangeUnitInternal::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    if (position > MaxPosition || position > end_ - start_)
        return false;
    uint64_t at = start_ + position;
    if (length > end_ - at) {
        if (!count || at >= end_)
            return false;
        length = uint32_t(end_ - at);
    }
    return inner_->Read(buffer, at, length, count);
}

bool IORangeUnitInternal::Write(const void* buffer, uint64_t position, uint32_t length)
{
    if (position > MaxPosition || position > end_ - start_ || length > end_ - start_ - position)
        return false;
    return inner_->Write(buffer, start_ + position, length);
}

bool IORangeUnitInternal::GetSize(uint64_t* size)
{
    uint64_t inner = 0;
    if (!inner_->GetSize(&inner))
        return false;
    *size = inner <= start_ ? 0 : std::min(inner, end_) - start_;
    return true;
}

uint64_t IORangeUnit::PositionInFile(IOUnit* unit, uint64_t position)
{
    for (; unit; unit = unit->GetInner())
        if (unit->GetIdentifier() == Identifier)
            position += static_cast<IORangeUnitInternal*>(unit)->Start();
    return position;
}

// A window cannot be resized; asking for its own length is no change.
bool IORangeUnitInternal::SetSize(uint64_t size) { return size == end_ - start_; }

}  // namespace Vardmoor
