// The checksum units: a CRC-32 or MD5 of the data as it passes through in
// order, handed to a completion callback. On writes the digest runs on a pool
// worker while the calling thread writes the same bytes.
#include "Packages/IOUnit/IOUnitLocal.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {

namespace {
const char ClampRangeError[] = "IOChecksumUnit::Clamp - Range Error";
// A write smaller than this is summed on the calling thread: handing it to
// a pool worker and back costs more than the digest itself (hundreds of
// microseconds under Wine against a few for a few KiB).
constexpr uint32_t HandOffMinimum = 0x40000;

struct FeedJob {
    IOChecksumUnitInternal* unit;
    const void* buffer;
    uint64_t position;
    uint32_t length;
};

void RunFeed(void* argument)
{
    auto* job = static_cast<FeedJob*>(argument);
    job->unit->Feed(job->buffer, job->position, job->length);
}
}  // namespace

void IOChecksumUnitInternal::Feed(const void* buffer, uint64_t position, uint32_t length)
{
    if (!Contributes(position, length))
        return;
    uint64_t skip = checksumPosition_ - position;
    Update(static_cast<const uint8_t*>(buffer) + skip, uint32_t(length - skip));
    checksumPosition_ = position + length;
}

bool IOChecksumUnitInternal::Complete()
{
    if (finished_ || checksumPosition_ != total_)
        return true;
    finished_ = true;
    failed_ = !Finish();
    return !failed_;
}

bool IOChecksumUnitInternal::Read(void* buffer, uint64_t position, uint32_t length, uint32_t* count)
{
    if (position > total_ || length > total_ - position) {
        if (position >= total_) {
            IOUnitLocal::RangeError(ClampRangeError);
            return false;
        }
        if (!count)
            return false;
        length = uint32_t(total_ - position);
    }
    uint32_t got = length;
    if (!inner_->Read(buffer, position, length, count ? &got : nullptr))
        return false;
    if (count)
        *count = got;
    bool wasFinished = finished_;
    Feed(buffer, position, got);
    if (!Complete())
        return false;
    // A mismatch stays a failure: a retry of the completing read feeds
    // nothing and would otherwise succeed.
    if (wasFinished && failed_ && got && position + got == total_)
        return false;
    return true;
}

bool IOChecksumUnitInternal::Write(const void* buffer, uint64_t position, uint32_t length)
{
    if (position > total_ || length > total_ - position) {
        if (position >= total_)
            IOUnitLocal::RangeError(ClampRangeError);
        return false;
    }
    bool ok;
    ThreadPool::Pool* pool = GetWorkerPool();
    ThreadPool::Worker* worker = nullptr;
    FeedJob job = {this, buffer, position, length};
    if (length >= HandOffMinimum && Contributes(position, length) && ThreadPool::Acquire(pool, 1, &worker)) {
        bool posted = ThreadPool::Post(worker, &job, RunFeed);
        ok = inner_->Write(buffer, position, length);
        if (posted)
            ThreadPool::WaitDone(worker);
        else
            RunFeed(&job);
        ThreadPool::Return(pool, 1, &worker);
    } else {
        // No worker (or nothing to feed): the calling thread does it all.
        RunFeed(&job);
        ok = inner_->Write(buffer, position, length);
    }
    return ok && Complete();
}

bool IOChecksumUnitInternal::SetSize(uint64_t size) { return size <= total_ && inner_->SetSize(size); }

// An incomplete checksum is simply dropped. No transfer reaches a total of
// 0, so the sum of no bytes completes here.
bool IOChecksumUnitInternal::Close() { return total_ != 0 || Complete(); }

void IOCRCChecksumUnit::Update(const void* bytes, uint32_t length)
{
    crc_ = bytes ? Hash::CRC32(bytes, length, crc_) : 0;
}

bool IOCRCChecksumUnit::Finish() { return callback_(userValue_, crc_); }

IOMD5ChecksumUnit::IOMD5ChecksumUnit(IOUnit* inner, Callback callback, uint64_t total)
    : IOChecksumUnitInternal(inner, total), callback_(callback)
{
    MD5::Init(&state_);
}

void IOMD5ChecksumUnit::Update(const void* bytes, uint32_t length) { MD5::Update(&state_, bytes, length); }

bool IOMD5ChecksumUnit::Finish()
{
    uint8_t digest[16];
    MD5::Final(&state_, digest);
    return callback_(userValue_, digest);
}

}  // namespace Vardmoor
