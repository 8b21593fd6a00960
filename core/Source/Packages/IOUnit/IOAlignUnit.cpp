// The align unit: a small block cache that hands the unit beneath it only
// whole blocks (or the tail that ends the data), which is what the sector
// units need. Partial blocks are cached; runs of whole blocks bypass the cache.
#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/IOUnitLocal.h"
#include "System/Debug/Debug.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {

namespace {
const char ReadRangeError[] = "IOAlignUnit::Read - Range Error";
}

IOAlignUnitInternal::IOAlignUnitInternal(IOUnit* inner, uint64_t origin, uint64_t innerSize, uint32_t blockSize,
                                         uint32_t entryCount, bool wholeRun, bool exactSize,
                                         uint32_t bufferAlignment, bool keepCache)
    : IOAlignUnit(inner),
      origin_(origin >= blockSize ? origin % blockSize : origin),
      logicalSize_(innerSize),
      innerEnd_(innerSize),
      blockSize_(blockSize),
      wholeRun_(wholeRun),
      exactSize_(exactSize),
      bufferAlignment_(bufferAlignment),
      keepCache_(keepCache),
      entryCount_(entryCount),
      cache_(nullptr)
{
    if (!exactSize_ && logicalSize_ > origin_) {
        uint64_t partial = (logicalSize_ - origin_) % blockSize_;
        if (partial)
            logicalSize_ += blockSize_ - partial;
    }
    if (uint64_t(entryCount_) * sizeof(Entry) > 0xFFFFFFFFull)
        Debug::FatalError("IOAlignUnit: impossible size\n");
    entries_ = static_cast<Entry*>(Memory::Allocate(uint32_t(entryCount_ * sizeof(Entry)), 0, "IOAlignUnit", 120,
                                                    "IOAlignUnit"));
    for (uint32_t i = 0; i < entryCount_; ++i)
        entries_[i] = {Empty, 0, nullptr};
}

IOAlignUnitInternal::~IOAlignUnitInternal()
{
    if (cache_)
        Memory::Free(cache_, 0, "IOAlignUnit", 278, "IOAlignUnit");
    Memory::Free(entries_, 0, "IOAlignUnit", 130, "IOAlignUnit");
}

void IOAlignUnitInternal::MoveToFront(int index)
{
    Entry entry = entries_[index];
    memmove(entries_ + 1, entries_, sizeof(Entry) * size_t(index));
    entries_[0] = entry;
}

void IOAlignUnitInternal::Drop(int index)
{
    Entry entry = entries_[index];
    entry.position = Empty;
    entry.dirty = 0;
    memmove(entries_ + index, entries_ + index + 1, sizeof(Entry) * size_t(entryCount_ - 1 - index));
    entries_[entryCount_ - 1] = entry;
}

bool IOAlignUnitInternal::ReadInner(uint8_t* buffer, uint64_t position, uint64_t length, bool oneRequest)
{
    uint64_t held = position < innerEnd_ ? std::min(length, innerEnd_ - position) : 0;
    if (oneRequest) {
        if (held && !inner_->Read(buffer, position, uint32_t(held), nullptr))
            return false;
    } else {
        for (uint64_t done = 0; done < held; done += blockSize_)
            if (!inner_->Read(buffer + done, position + done, uint32_t(std::min<uint64_t>(blockSize_, held - done)),
                              nullptr))
                return false;
    }
    memset(buffer + held, 0, size_t(length - held));
    return true;
}

uint8_t* IOAlignUnitInternal::GetBlock(uint64_t position, bool dirty)
{
    if (!cache_) {
        uint64_t total = uint64_t(entryCount_) * blockSize_ + bufferAlignment_;
        if (total > 0xFFFFFFFFull)
            Debug::FatalError("IOAlignUnit: impossible size\n");
        // Not zero-filled: every block is read (or zero-filled past the
        // inner unit's end) before use, and a block of a single-unit file is
        // the whole file, whose claimed size nothing has vouched for yet.
        cache_ = Memory::Allocate(uint32_t(total), 0, "IOAlignUnit", 294, "IOAlignUnit");
        uintptr_t address = reinterpret_cast<uintptr_t>(cache_);
        auto* start = static_cast<uint8_t*>(cache_) + (bufferAlignment_ - address % bufferAlignment_) % bufferAlignment_;
        for (uint32_t i = 0; i < entryCount_; ++i)
            entries_[i] = {Empty, 0, start + size_t(i) * blockSize_};
    }
    int found = -1;
    for (uint32_t i = 0; i < entryCount_ && found < 0; ++i)
        if (entries_[i].position == position)
            found = int(i);
    if (found < 0) {
        found = int(entryCount_ - 1);
        Entry& victim = entries_[found];
        if (!WriteBack(victim))
            return nullptr;
        victim.position = Empty;
        victim.dirty = 0;
        if (!ReadInner(victim.data, position, blockSize_, true))
            return nullptr;
        victim.position = position;
    }
    MoveToFront(found);
    entries_[0].dirty |= dirty ? 1 : 0;
    return entries_[0].data;
}

bool IOAlignUnitInternal::WriteBack(Entry& entry)
{
    if (!entry.dirty || entry.position == Empty)
        return true;
    uint64_t valid = logicalSize_ > entry.position ? std::min<uint64_t>(blockSize_, logicalSize_ - entry.position) : 0;
    if (valid == 0) {
        // The block lies wholly past the data now: nothing of it is kept.
        entry.dirty = 0;
        return true;
    }
    uint32_t length = uint32_t(valid);
    if (!exactSize_) {
        memset(entry.data + valid, 0, blockSize_ - valid);
        length = blockSize_;
    }
    if (!inner_->Write(entry.data, entry.position, length))
        return false;
    innerEnd_ = std::max(innerEnd_, entry.position + length);
    entry.dirty = 0;
    return true;
}

bool IOAlignUnitInternal::WriteBackAll()
{
    if (!cache_)
        return true;
    // Position order (empty entries sort last) and it stays that way, so the
    // inner unit sees ascending writes.
    std::stable_sort(entries_, entries_ + entryCount_,
                     [](const Entry& a, const Entry& b) { return a.position < b.position; });
    bool ok = true;
    for (uint32_t i = 0; i < entryCount_; ++i)
        ok = WriteBack(entries_[i]) && ok;
    return ok;
}

bool IOAlignUnitInternal::WriteBackRange(uint64_t position, uint64_t length)
{
    if (!cache_)
        return true;
    // Ascending, without disturbing the recency order.
    for (;;) {
        Entry* next = nullptr;
        for (uint32_t i = 0; i < entryCount_; ++i) {
            Entry& entry = entries_[i];
            if (entry.dirty && entry.position != Empty && entry.position < position + length
                && entry.position + blockSize_ > position && (!next || entry.position < next->position))
                next = &entry;
        }
        if (!next)
            return true;
        if (!WriteBack(*next))
            return false;
    }
}

bool IOAlignUnitInternal::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    if (position < origin_ || (!count && (position > logicalSize_ || length > logicalSize_ - position))) {
        IOUnitLocal::RangeError(ReadRangeError);
        return false;
    }
    if (length == 0) {
        if (count)
            *count = 0;
        return true;
    }
    if (position > logicalSize_) {
        IOUnitLocal::RangeError(ReadRangeError);
        return false;
    }
    if (position == logicalSize_) {
        *count = 0;  // only a read with a count gets here
        return true;
    }
    length = uint32_t(std::min<uint64_t>(length, logicalSize_ - position));
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t at = position;
    uint32_t left = length;

    uint32_t offset = uint32_t((at - origin_) % blockSize_);
    if (offset) {
        uint32_t take = std::min(left, blockSize_ - offset);
        uint8_t* block = GetBlock(at - offset, false);
        if (!block)
            return false;
        memcpy(out, block + offset, take);
        out += take;
        at += take;
        left -= take;
    }
    // Every straight read below first writes back the cached blocks it
    // covers; otherwise a dirty block would read back stale.
    if (left && exactSize_ && wholeRun_ && at + left == logicalSize_) {
        if (!WriteBackRange(at, left) || !ReadInner(out, at, left, true))
            return false;
        left = 0;
    }
    uint32_t whole = left / blockSize_ * blockSize_;
    if (whole) {
        if (!WriteBackRange(at, whole) || !ReadInner(out, at, whole, wholeRun_))
            return false;
        out += whole;
        at += whole;
        left -= whole;
    }
    if (left) {
        if (exactSize_ && at + left == logicalSize_) {
            if (!WriteBackRange(at, left) || !ReadInner(out, at, left, true))
                return false;
        } else {
            uint8_t* block = GetBlock(at, false);
            if (!block)
                return false;
            memcpy(out, block, left);
        }
    }
    if (count)
        *count = length;
    return true;
}

bool IOAlignUnitInternal::Write(const void* buffer, uint64_t position, uint32_t length)
{
    if (position < origin_)
        return false;
    auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t at = position;
    uint32_t left = length;

    uint32_t offset = uint32_t((at - origin_) % blockSize_);
    if (offset && left) {
        uint32_t take = std::min(left, blockSize_ - offset);
        uint8_t* block = GetBlock(at - offset, true);
        if (!block)
            return false;
        memcpy(block + offset, in, take);
        in += take;
        at += take;
        left -= take;
        logicalSize_ = std::max(logicalSize_, at);
    }
    // The rest ends the data: one request, as if its short block were whole.
    uint32_t whole = dataEnd_ && exactSize_ && wholeRun_ && at + left == dataEnd_ ? left : left / blockSize_ * blockSize_;
    if (whole) {
        // Cached copies of the run are overwritten below: drop them unwritten.
        for (int i = int(entryCount_) - 1; i >= 0; --i)
            if (entries_[i].position != Empty && entries_[i].position >= at && entries_[i].position < at + whole)
                Drop(i);
        if (!keepCache_ && !WriteBackAll())
            return false;
        uint32_t step = wholeRun_ ? whole : blockSize_;
        for (uint32_t done = 0; done < whole; done += step) {
            if (!inner_->Write(in + done, at + done, step))
                return false;
            innerEnd_ = std::max(innerEnd_, at + done + step);
            logicalSize_ = std::max(logicalSize_, at + done + step);
        }
        in += whole;
        at += whole;
        left -= whole;
    }
    if (left) {
        uint8_t* block = GetBlock(at, true);
        if (!block)
            return false;
        memcpy(block, in, left);
        logicalSize_ = std::max(logicalSize_, at + left);
    }
    return true;
}

bool IOAlignUnitInternal::Flush()
{
    bool ok = WriteBackAll();
    return inner_->Flush() && ok;
}

bool IOAlignUnitInternal::GetSize(uint64_t* size)
{
    *size = logicalSize_;
    return true;
}

bool IOAlignUnitInternal::SetSize(uint64_t size)
{
    if (cache_ && size < logicalSize_) {
        // Blocks past the new end are dropped unwritten; the block that now
        // ends the data loses its bytes from the end on. A size of 0 (or
        // below the first block) keeps nothing.
        bool keepsAny = size > origin_;
        uint64_t last = keepsAny ? BlockOf(size - 1) : 0;
        for (int i = int(entryCount_) - 1; i >= 0; --i) {
            Entry& entry = entries_[i];
            if (entry.position == Empty)
                continue;
            if (keepsAny && entry.position == last)
                memset(entry.data + (size - last), 0, size_t(blockSize_ - (size - last)));
            else if (!keepsAny || entry.position > last)
                Drop(i);
        }
    }
    logicalSize_ = size;
    // The inner unit no longer holds anything past the new end.
    innerEnd_ = std::min(innerEnd_, size);
    return inner_->SetSize(size);
}

bool IOAlignUnitInternal::Close()
{
    bool ok = WriteBackAll();
    if (cache_) {
        Memory::Free(cache_, 0, "IOAlignUnit", 278, "IOAlignUnit");
        cache_ = nullptr;
    }
    return ok;
}

}  // namespace Vardmoor
