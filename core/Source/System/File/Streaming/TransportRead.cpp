// The transport: a byte range of a streamed file from its source URL.
// "file://" reads a local file on the layer below the streaming layer (a
// source naming a listed file must not wait on its own chunks); "http://"
// downloads it with retries, in the remote block layout when the transport
// manifest has a record for the file: each block's data followed by its MD5
// digest in hexadecimal, optionally split into numbered part files.
//
// What a server answers is outside input: an attempt counts only with a 206,
// or a 200 for a range that starts at 0, and exactly the bytes asked for;
// with a record every block must match its digest.
#include <algorithm>
#include <cstring>
#include <utility>

#include "Packages/IOUnit/IOUnit.h"
#include "System/Debug/Debug.h"
#include "System/File/Streaming/StreamingLocal.h"
#include "System/Hash/Hash.h"
#include "System/Lock/Lock.h"
#include "System/Log/Log.h"
#include "System/Net/URL.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {

namespace File {
namespace Transport {

// A byte range into memory; stops the download once the range is full.
// The body lives in a buffer kept from read to read (BodyBuffer): fresh
// pages cost more to fill than the bytes' copy.
class TransportHttpCallback : public URL::DownloadCallback {
public:
    explicit TransportHttpCallback(std::vector<uint8_t>& body) : body_(body)
    {
        Event::Create(&event_);
        body_.clear();
    }
    ~TransportHttpCallback() override { Event::Close(&event_); }

    void OnStatusCode(uint32_t code) override { httpStatus_ = code; }
    uint32_t GetTimeout() override { return timeout_; }
    void GetRange(URL::DownloadRange* range) override
    {
        range->first = first_;
        range->last = last_;
    }
    bool ShouldStop() override { return full_; }
    bool QueryFlag() override { return true; }
    void GetCookie(URL::DownloadCookie* cookie) override
    {
        cookie->name = cookieName_.c_str();
        cookie->value = cookieValue_.c_str();
    }
    bool OnData(const void* data, uint32_t length) override
    {
        int64_t wanted = last_ - first_ + 1;
        if (int64_t(body_.size()) >= wanted)
            full_ = true;
        if (int32_t(length) <= 0)
            return true;
        int64_t missing = wanted - int64_t(body_.size());
        uint32_t take = uint32_t(missing < int64_t(length) ? (missing > 0 ? missing : 0) : length);
        body_.insert(body_.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + take);
        if (take < length)
            full_ = true;
        return true;
    }
    void OnComplete(URL::DownloadStatus status) override
    {
        status_ = status;
        if (status <= 10)
            success_ = status == URL::DownloadSuccess || status == URL::DownloadStopped;
        Event::Set(&event_);
    }
    virtual void SetRange(int64_t first, int64_t last)
    {
        first_ = first;
        last_ = last;
    }
    virtual void SetCookie(const char* name, const char* value)
    {
        cookieName_ = name ? name : "";
        cookieValue_ = value ? value : "";
    }
    virtual void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }

    void Reset()
    {
        body_.clear();
        full_ = false;
        success_ = false;
        httpStatus_ = 0;
    }
    // Room for the whole range at once: a body grown piece by piece is
    // copied again at each growth.
    void Reserve() { body_.reserve(size_t(Wanted())); }
    void Wait() { Event::Wait(&event_); }
    bool Succeeded() const { return success_; }
    // The answer is the range asked for: a 206, or a whole body from 0.
    bool RangeAnswered() const { return httpStatus_ == 206 || (httpStatus_ == 200 && first_ == 0); }
    int32_t Status() const { return status_; }
    const std::vector<uint8_t>& Body() const { return body_; }
    int64_t Wanted() const { return last_ - first_ + 1; }

private:
    std::string cookieName_;
    std::string cookieValue_;
    std::vector<uint8_t>& body_;
    int64_t first_ = -1;
    int64_t last_ = -1;
    uint32_t timeout_ = 10000;
    HANDLE event_ = nullptr;
    bool full_ = false;
    int32_t status_ = 0;
    bool success_ = false;
    uint32_t httpStatus_ = 0;
};

}  // namespace Transport
}  // namespace File

namespace Transport {

namespace {

constexpr uint32_t DigestLength = 32;
// Blocks come whole in one answer: a record's block size is outside input.
constexpr uint32_t MaxBlockSize = 64u << 20;

// Hashing is most of a download's work: the blocks of a large answer are
// checked on pool workers, a share each, at least this many blocks a share.
constexpr uint32_t BlocksPerWorker = 4;
constexpr uint32_t MaxWorkers = 8;

// The blocks of a body: every one but the last holds blockSize data bytes,
// the last at least one; each is followed by its 32-character digest.
struct BlockLayout {
    uint32_t count;
    uint32_t lastData;
};

bool LayOut(uint32_t length, uint32_t blockSize, BlockLayout* layout)
{
    uint64_t stride = uint64_t(blockSize) + DigestLength;
    uint64_t full = length / stride;
    uint64_t rest = length % stride;
    if (rest != 0 && rest <= DigestLength)
        return false;  // no room for data and its digest
    layout->count = uint32_t(full + (rest ? 1 : 0));
    layout->lastData = rest ? uint32_t(rest - DigestLength) : blockSize;
    return layout->count > 0;
}

bool BlockMatches(const uint8_t* block, uint32_t data)
{
    char hex[DigestLength + 1];
    memcpy(hex, block + data, DigestLength);
    hex[DigestLength] = '\0';
    MD5Digest expected = {};
    MD5Digest::FromHex(hex, &expected);
    MD5Digest actual;
    MD5::Hash(block, data, actual.bytes);
    return MD5Digest::Equals(expected, actual);
}

// Checks blocks [first, end) and copies their data bytes from `skip` on,
// at most `room` of them, to `out`.
struct BlockShare {
    const uint8_t* body;
    uint32_t blockSize;
    BlockLayout layout;
    uint32_t first;
    uint32_t end;
    uint64_t skip;
    uint64_t room;
    uint8_t* out;
    bool ok;
};

void CheckShare(void* argument)
{
    auto* share = static_cast<BlockShare*>(argument);
    share->ok = true;
    uint64_t stride = uint64_t(share->blockSize) + DigestLength;
    for (uint32_t k = share->first; k < share->end; ++k) {
        const uint8_t* block = share->body + stride * k;
        uint32_t data = k + 1 == share->layout.count ? share->layout.lastData : share->blockSize;
        if (!BlockMatches(block, data)) {
            share->ok = false;
            return;
        }
        // This block's data bytes, as offsets into the data of the body.
        uint64_t from = uint64_t(share->blockSize) * k;
        uint64_t lo = std::max(from, share->skip);
        uint64_t hi = std::min(from + data, share->skip + share->room);
        if (lo < hi)
            memcpy(share->out + (lo - share->skip), block + (lo - from), size_t(hi - lo));
    }
}

// Every block of the body checked against its digest; the data bytes from
// `skip` on, at most `room`, copied to `out`, and their count in *copied.
// False at any mismatch or a block too short to hold its digest.
bool CheckBlocksInto(const uint8_t* body, uint32_t length, uint32_t blockSize, uint64_t skip, uint8_t* out,
                     uint64_t room, uint64_t* copied)
{
    BlockLayout layout;
    if (!LayOut(length, blockSize, &layout))
        return false;
    uint64_t data = uint64_t(blockSize) * (layout.count - 1) + layout.lastData;
    *copied = data > skip ? std::min(data - skip, room) : 0;
    uint32_t jobs = std::min<uint32_t>({layout.count / BlocksPerWorker, ThreadPool::CountProcessors(), MaxWorkers});
    jobs = std::max(jobs, 1u);
    ThreadPool::Pool* pool = jobs > 1 ? IOUnit::GetWorkerPool() : nullptr;
    ThreadPool::Worker* workers[MaxWorkers] = {};
    if (jobs > 1 && (!pool || !ThreadPool::Acquire(pool, int(jobs - 1), workers)))
        jobs = 1;
    BlockShare shares[MaxWorkers];
    bool posted[MaxWorkers] = {};
    for (uint32_t j = 0; j < jobs; ++j) {
        shares[j] = {body, blockSize, layout, layout.count * j / jobs, layout.count * (j + 1) / jobs, skip, room, out, false};
        if (j > 0)
            posted[j] = ThreadPool::Post(workers[j - 1], &shares[j], CheckShare);
    }
    CheckShare(&shares[0]);
    bool ok = shares[0].ok;
    for (uint32_t j = 1; j < jobs; ++j) {
        if (posted[j])
            ThreadPool::WaitDone(workers[j - 1]);
        else
            CheckShare(&shares[j]);
        ok = ok && shares[j].ok;
    }
    if (jobs > 1)
        ThreadPool::Return(pool, int(jobs - 1), workers);
    return ok;
}

// A body buffer of a finished read, for the next one: readers take one
// each, and a few are kept (none of more than KeptBody bytes).
class BodyBuffer {
public:
    BodyBuffer()
    {
        RunOnce(s_keptOnce, [](void*) { s_keptLock.Initialize(); }, nullptr);
        LockHolder hold(s_keptLock);
        for (std::vector<uint8_t>*& kept : s_kept)
            if (kept) {
                body_ = std::exchange(kept, nullptr);
                return;
            }
        body_ = new std::vector<uint8_t>;
    }
    ~BodyBuffer()
    {
        if (body_->capacity() <= KeptBody) {
            LockHolder hold(s_keptLock);
            for (std::vector<uint8_t>*& kept : s_kept)
                if (!kept) {
                    kept = body_;
                    return;
                }
        }
        delete body_;
    }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;
    std::vector<uint8_t>& Get() { return *body_; }

private:
    static constexpr size_t KeptBody = 10u << 20;
    static inline OnceFlag s_keptOnce;
    static inline Lock s_keptLock;
    static inline std::vector<uint8_t>* s_kept[4] = {};
    std::vector<uint8_t>* body_;
};

const char* FailureText(int failure, int32_t status)
{
    switch (failure) {
    case 1: return "DownloadURL failed with no error";
    case 2: return "Downloaded smaller than expected";
    case 3:
        if (status == URL::DownloadTimedOut)
            return "DownloadURL failed - Timed out";
        if (status == URL::DownloadNotFound)
            return "DownloadURL failed - File not found";
        return "DownloadURL failed";
    case 4: return "MD5 check failed";
    case 5: return "Copied smaller than expected";
    default: return "Unknown error";
    }
}

void ReportFailure(int failure, int32_t status, const char* url)
{
    const char* text = FailureText(failure, status);
    Log::Write(DisabledLogStyle, "Logs/Streaming_Error.log", "%d - %s - %s\n", status, text, url);
    char message[1024];
    String::Format(message, sizeof message, "%s - %s", text, url);
    Debug::SetError(message, uint32_t(status), TransportErrorValue);
}

// The layer files are read on: below the streaming layer once it is
// installed, so a source that names a listed file reads the disk itself.
bool ReadFileUrl(const char* url, void* buffer, int64_t, int64_t offset, uint32_t length)
{
    const char* path = url + 7;
    FileLayer* streaming = FileStack::FindStreamingLayer();
    FileLayer* layer = streaming ? streaming->next : FileStack::Top();
    FileHandle* file = File::LayerOpen(layer, path, nullptr, FileOpen::Read | FileOpen::ShareRead | FileOpen::MustExist);
    if (!file)
        return false;
    uint32_t count = length;
    bool ok = File::LayerReadAt(layer, file, buffer, &count, offset) && count == length;
    File::LayerClose(layer, file);
    return ok;
}

bool ReadHttpUrl(const char* url, void* buffer, int64_t fileSize, int64_t offset, uint32_t length)
{
    const TransportRecord* record = FindRecord(url);
    BodyBuffer body;
    File::Transport::TransportHttpCallback callback(body.Get());
    callback.SetTimeout(Streaming::ScaledTimeout(10000));

    std::vector<DownloadPiece> pieces;
    uint32_t inBlock = 0;
    int failure = 0;
    if (!record) {
        pieces.push_back({url, offset, offset + int64_t(length) - 1});
    } else if (record->blockSize == 0 || record->blockSize > MaxBlockSize) {
        // No range aligns to blocks of 0, and one block must fit in memory.
        failure = -1;
    } else {
        AlignedRange aligned = AlignRange(record->blockSize, offset, offset + int64_t(length) - 1, fileSize);
        inBlock = aligned.inBlock;
        if (record->splitSize == 0)
            pieces.push_back({url, aligned.first, aligned.last});
        else
            pieces = SplitRange(url, record->blockSize, record->splitSize, aligned.first, aligned.last);
    }

    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t added = 0;
    bool pieceOk = false;
    for (size_t p = 0; p < pieces.size(); ++p) {
        // The data from the in-block offset for the first piece on, as much
        // as the read still lacks, straight into the buffer.
        uint64_t skip = (record && p == 0) ? inBlock : 0;
        uint64_t copied = 0;
        const DownloadPiece& piece = pieces[p];
        callback.Reset();
        callback.SetRange(piece.first, piece.last);
        callback.Reserve();
        pieceOk = false;
        for (int attempt = 0; attempt < 5 && !pieceOk; ++attempt) {
            if (!DownloadURL(piece.url.c_str(), &callback)) {
                failure = 1;
            } else {
                callback.Wait();
                if (!callback.Succeeded() || !callback.RangeAnswered())
                    failure = 3;
                else if (int64_t(callback.Body().size()) != callback.Wanted())
                    failure = 2;
                else if (record && !CheckBlocksInto(callback.Body().data(), uint32_t(callback.Body().size()),
                                                    record->blockSize, skip, out + added, length - added, &copied))
                    failure = 4;
                else
                    pieceOk = true;
            }
            if (!pieceOk) {
                int32_t status = callback.Status();
                callback.Reset();
                if (status == URL::DownloadTimedOut)
                    callback.SetTimeout(callback.GetTimeout() * 2);
            }
        }
        // A failed piece fails the read: a later piece's bytes belong at
        // another place.
        if (!pieceOk)
            break;
        failure = 0;
        if (!record) {
            copied = std::min<uint64_t>(callback.Body().size(), length - added);
            memcpy(out + added, callback.Body().data(), size_t(copied));
        }
        added += uint32_t(copied);
    }
    bool ok = pieceOk && added == length;
    if (!ok) {
        if (pieceOk)
            failure = 5;
        ReportFailure(failure, callback.Status(), url);
    }
    return ok;
}

struct Scheme {
    const char* prefix;
    bool (*read)(const char* url, void* buffer, int64_t fileSize, int64_t offset, uint32_t length);
};
const Scheme Schemes[] = {{"file://", ReadFileUrl}, {"http://", ReadHttpUrl}};

}  // namespace

bool Read(const char* url, void* buffer, int64_t fileSize, int64_t offset, uint32_t length)
{
    if (!url)
        return false;
    for (const Scheme& scheme : Schemes)
        if (String::EqualNNoCase(url, scheme.prefix, String::Length(scheme.prefix)))
            return scheme.read(url, buffer, fileSize, offset, length);
    return false;
}

AlignedRange AlignRange(uint32_t blockSize, int64_t first, int64_t last, int64_t fileSize)
{
    int64_t b = blockSize;
    AlignedRange range;
    range.inBlock = uint32_t(first % b);
    first -= range.inBlock;
    last = ((last + b) - ((last + b) % b)) - 1;
    int64_t blocks = (last + 1) / b;
    if (last >= fileSize)
        last = fileSize - 1;
    range.first = first + int64_t(DigestLength) * (first / b);
    range.last = last + int64_t(DigestLength) * blocks;
    return range;
}

std::vector<DownloadPiece> SplitRange(const char* url, uint32_t blockSize, uint32_t splitSize, int64_t first,
                                      int64_t last)
{
    int64_t each = int64_t(splitSize) + int64_t(DigestLength) * (splitSize / blockSize);
    int64_t firstPart = first / each;
    int64_t lastPart = last / each;
    std::vector<DownloadPiece> pieces;
    for (int64_t part = firstPart; part <= lastPart; ++part) {
        char name[1200];
        String::Format(name, sizeof name, "%s.%d", url, int(part));
        pieces.push_back({name, part == firstPart ? first % each : 0, part == lastPart ? last % each : each - 1});
    }
    if (lastPart > firstPart)
        Log::Write(DisabledLogStyle, "Logs/Profiling_ZVKSplit.log", "Got split %s, %d-d\n", url, int(firstPart));
    return pieces;
}

bool VerifyBlocks(const uint8_t* body, uint32_t length, uint32_t blockSize, std::vector<uint8_t>* data)
{
    data->clear();
    BlockLayout layout;
    if (!LayOut(length, blockSize, &layout))
        return false;
    data->resize(size_t(blockSize) * (layout.count - 1) + layout.lastData);
    uint64_t copied = 0;
    if (!CheckBlocksInto(body, length, blockSize, 0, data->data(), data->size(), &copied)) {
        data->clear();
        return false;
    }
    return true;
}


}  // namespace Transport

}  // namespace Vardmoor
