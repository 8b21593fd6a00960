// The repair run: the settings, the client of the repair server, and the
// repair of one file's damaged ranges.
//
// The server is keyed by the file's MD5 and hands out plain file bytes,
// over plain HTTP, with the block digests in the same answer: nothing it
// sends is trusted until the whole file, read through its sector unit with
// the repaired bytes in place, has the MD5 of the archive's record. Only
// then are the blocks kept in the cache.
#include <algorithm>
#include <cstring>

#include "Packages/Repair/Repair.h"
#include "Packages/Repair/RepairLocal.h"
#include "Packages/Zorvak/ArchiveFormat.h"
#include "Packages/Zorvak/ZorvakLocal.h"
#include "System/Net/URL.h"
#include "System/String/String.h"

namespace Vardmoor {
namespace Repair {

namespace {

constexpr uint32_t UrlSize = 260;
constexpr uint32_t DigestSize = 16;
constexpr uint32_t DefaultTimeout = 5000;
constexpr uint32_t HttpOk = 200;
constexpr uint32_t HttpPartial = 206;

// Only the pointer is kept, here and in each repair state created from it, so the string given to
// SetServerName must outlive both.
const char* volatile g_serverName = nullptr;
volatile uint32_t g_timeout = DefaultTimeout;
RepairCache* volatile g_testCache = nullptr;

// The download callback of the repair service: one byte range, kept whole
// in memory, never more than was asked.
class RepairCallback final : public URL::DownloadCallback {
public:
    // The range sent has an inclusive end: start 96 and count 48 give first 96 and last 143. A
    // count of 0 would put the end before the start, so DownloadRange refuses it before building a
    // callback.
    RepairCallback(uint64_t start, uint64_t count, std::vector<uint8_t>* received)
        : first_(start), last_(start + count - 1), count_(count), received_(received)
    {
        // Auto-reset and not signalled at first. A completion that comes before the wait leaves
        // the event set, so DownloadRange still sees it.
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~RepairCallback() override
    {
        if (event_)
            CloseHandle(event_);
    }
    RepairCallback(const RepairCallback&) = delete;
    RepairCallback& operator=(const RepairCallback&) = delete;

    uint32_t GetTimeout() override { return g_timeout; }
    void GetRange(URL::DownloadRange* range) override
    {
        range->first = int64_t(first_);
        range->last = int64_t(last_);
    }
    bool QueryFlag() override { return true; }
    void OnStatusCode(uint32_t code) override { code_ = code; }
    bool ShouldStop() override { return received_->size() >= count_; }
    // A server that ignores the range answers 200 with the resource from
    // its first byte: right only when that is what was asked.
    bool OnData(const void* data, uint32_t length) override
    {
        // The status code must have arrived before the data: while code_ is still 0 each piece is
        // refused.
        if (code_ != HttpPartial && !(code_ == HttpOk && first_ == 0))
            return false;
        // With 240 bytes asked, 200 in and 100 arriving, the piece is 40. Because of this cap the
        // size never passes count_, so the subtraction cannot wrap.
        size_t piece = size_t(std::min<uint64_t>(length, count_ - received_->size()));
        // Grown as bytes arrive, never past the asked count.
        size_t need = received_->size() + piece;
        // Capacity at least doubles to keep copying rare, but is requested no larger than count_.
        // A large request thus takes its memory only as the server really delivers.
        if (need > received_->capacity())
            received_->reserve(size_t(std::min<uint64_t>(count_, std::max<uint64_t>(need, 2 * received_->capacity()))));
        auto* bytes = static_cast<const uint8_t*>(data);
        received_->insert(received_->end(), bytes, bytes + piece);
        return true;
    }
    void OnComplete(URL::DownloadStatus status) override
    {
        // The status is written before the event is set, since the waiting thread reads it on
        // waking. SetEvent has to stay the last step: DownloadRange may then return and destroy
        // this callback, which lives on its stack.
        status_ = status;
        SetEvent(event_);
    }

    HANDLE Event() const { return event_; }
    URL::DownloadStatus Status() const { return status_; }

private:
    uint64_t first_;
    uint64_t last_;
    uint64_t count_;
    std::vector<uint8_t>* received_;
    HANDLE event_ = nullptr;
    volatile uint32_t code_ = 0;
    // Starts as failed, so only OnComplete can turn a request into a success.
    volatile URL::DownloadStatus status_ = URL::DownloadFailed;
};

uint32_t ReadLE32(const uint8_t* p) { return Zorvak::ReadLE32(p); }

// At most 20 bytes, up to a NUL; only a name a URL can carry as it is.
bool ReadDataName(const uint8_t* field, char* name)
{
    // A name of the full 20 bytes has no NUL in its field. The loop then stops at the field's end,
    // and the terminator goes into the extra byte of RepairIndexEntry::name.
    uint32_t n = 0;
    while (n < DataNameSize && field[n] != 0) {
        uint8_t c = field[n];
        if (c <= 0x20 || c == 0x7F)
            return false;
        name[n++] = char(c);
    }
    name[n] = 0;
    return n > 0;
}

}  // namespace

void SetServerName(const char* name)
{
    // The deleter is registered before the factory, so a state the factory makes can already be
    // deleted. The name comes last; until it is set, CreateState returns null.
    SetRepairStateDeleter(DeleteState);
    SetRepairStateFactory(CreateState);
    g_serverName = name;
}

const char* GetServerName()
{
    // Read once into a local, so that the pointer tested is the pointer returned even if another
    // thread sets the name in between.
    const char* name = g_serverName;
    return name ? name : "";
}

uint32_t GetDownloadTimeout() { return g_timeout; }
void SetDownloadTimeout(uint32_t milliseconds) { g_timeout = milliseconds; }
void SetCacheForNewStates(RepairCache* cache) { g_testCache = cache; }

// A state keeps the server name and cache that are current here; later changes reach only states
// created afterwards. RepairCache::Get, which builds the process's cache on first use, is not
// called while a test cache is set.
RepairState* CreateState(ArchiveRecord* archive)
{
    const char* name = g_serverName;
    if (!name)
        return nullptr;
    RepairCache* cache = g_testCache;
    return new ArchiveRepairState(archive, name, cache ? cache : RepairCache::Get());
}

void LowerHex(const MD5Digest& digest, char* text)
{
    MD5Digest::ToHex(digest, text);
    for (char* c = text; *c; ++c)
        if (*c >= 'A' && *c <= 'F')
            *c = char(*c - 'A' + 'a');
}

bool DownloadRange(const char* url, uint64_t start, uint64_t count, std::vector<uint8_t>* received)
{
    received->clear();
    if (count == 0)
        return false;
    RepairCallback callback(start, count, received);
    // Waiting without a limit is needed because the request writes into the callback and the
    // caller's vector until OnComplete. The request's end therefore rests on the time-out that
    // GetTimeout hands to the download.
    if (!callback.Event() || !DownloadURL(url, &callback))
        return false;
    WaitForSingleObject(callback.Event(), INFINITE);
    // Stopped: every byte asked for is in.
    URL::DownloadStatus status = callback.Status();
    // Success does not mean that count bytes came: a resource that ends early gives a shorter
    // vector, possibly an empty one, and callers must check its size.
    return status == URL::DownloadSuccess || status == URL::DownloadStopped;
}

bool FindIndexEntry(ArchiveRepairState* state, const MD5Digest& md5, RepairIndexEntry* entry)
{
    char hex[33];
    LowerHex(md5, hex);
    char prefix[3] = {hex[0], hex[1], 0};
    // The first two hex digits choose the index file and the hash of all 32 chooses the bucket in
    // it. Bucket 7 starts at byte 336, and the 240 bytes read there cover buckets 7 to 11, so an
    // entry may sit up to four places after its own bucket.
    uint32_t position = (HashFileName(HashPurpose::HomeSlot, hex) % IndexBuckets) * IndexEntrySize;
    char url[UrlSize];
    String::Format(url, sizeof url, "http://%s/repair/Packed/%d/%s.IDX", state->ServerName(), int(ClientNumber),
                   prefix);
    constexpr uint64_t Length = IndexEntries * IndexEntrySize;
    Log("  Downloading index data: url=%s, offset=%u, length=%lld\n", url, position, (long long)Length);
    std::vector<uint8_t> answer;
    if (!DownloadRange(url, position, Length, &answer))
        return false;
    bool found = false;
    bool usable = FindInIndexAnswer(answer.data(), uint32_t(answer.size()), md5, entry, &found);
    if (!found)
        Log("  Error: index data not found\n");
    return usable;
}

bool FindInIndexAnswer(const uint8_t* answer, uint32_t length, const MD5Digest& md5, RepairIndexEntry* entry,
                       bool* found)
{
    // A short answer is normal at the end of an index: whole entries only.
    *found = false;
    // An answer of 100 bytes yields entries at 0 and 48; at 96 only 4 bytes are left and the loop
    // ends. The position advances only past a whole entry, so it never exceeds length and the
    // subtraction cannot wrap.
    for (uint32_t at = 0; length - at >= IndexEntrySize && at < length; at += IndexEntrySize) {
        const uint8_t* bytes = answer + at;
        memcpy(entry->md5.bytes, bytes, DigestSize);
        if (!MD5Digest::Equals(entry->md5, md5))
            continue;
        *found = true;
        // The first entry with the MD5 decides, even when its name turns out unusable: *found is
        // then true and the result false, so FindIndexEntry fails without logging missing index
        // data.
        entry->position = ReadLE32(bytes + 16);
        entry->blockSize = ReadLE32(bytes + 44);
        return ReadDataName(bytes + 24, entry->name);
    }
    return false;
}

// Walks data and digests in turn. With 100-byte blocks, 182 bytes are a block of 100, its digest,
// a block of 50 and its digest. An answer cut inside a block fails, because its last 16 bytes are
// then taken for the digest. An empty answer passes, so the caller has to test for it.
bool VerifyBlockDigests(const uint8_t* data, uint64_t length, uint32_t blockSize)
{
    uint64_t at = 0;
    while (at < length) {
        uint64_t remaining = length - at;
        if (remaining < DigestSize)
            return false;
        uint32_t piece = uint32_t(std::min<uint64_t>(blockSize, remaining - DigestSize));
        MD5Digest computed;
        MD5Digest sent;
        MD5::Hash(data + at, piece, computed.bytes);
        memcpy(sent.bytes, data + at + piece, DigestSize);
        if (MD5Digest::Compare(computed, sent) != 0)
            return false;
        at += uint64_t(piece) + DigestSize;
    }
    return true;
}

bool RepairRequest(uint32_t entryPosition, uint32_t blockSize, uint64_t sourceOffset, uint32_t length,
                   uint64_t* position, uint32_t* requestLength)
{
    // Summed in 64 bits so that the added digests cannot wrap. With entry position 1000, 100-byte
    // blocks, offset 200 and length 150, two blocks and their digests come before the data, giving
    // position 1232, and two digests follow within it, giving a request of 182 bytes.
    uint64_t total = length;
    *position = uint64_t(entryPosition) + sourceOffset;
    if (blockSize > 0) {
        *position += sourceOffset / blockSize * DigestSize;
        total += (uint64_t(length) + blockSize - 1) / blockSize * DigestSize;
    }
    if (total > 0xFFFFFFFFull)
        return false;
    *requestLength = uint32_t(total);
    return true;
}

bool DownloadRepairData(const MD5Digest& md5, ArchiveRepairState* state, bool tableSwitch, uint64_t sourceOffset,
                        uint8_t* buffer, uint32_t* length)
{
    // The room is saved first because *length becomes the result: it is set to 0 before the early
    // failures and then counts the bytes copied.
    uint32_t room = *length;
    if (tableSwitch)
        sourceOffset = 0;
    RepairIndexEntry entry{};
    if (!FindIndexEntry(state, md5, &entry)) {
        *length = 0;
        return false;
    }
    char url[UrlSize];
    String::Format(url, sizeof url, "http://%s/repair/Packed/%s", state->ServerName(), entry.name);
    uint64_t position = 0;
    uint32_t requestLength = 0;
    if (!RepairRequest(entry.position, entry.blockSize, sourceOffset, room, &position, &requestLength)) {
        *length = 0;
        return false;
    }
    Log("  Downloading repair data: url=%s, offset=%lld, length=%u\n", url, (long long)position, requestLength);
    std::vector<uint8_t> received;
    bool arrived = false;
    // A failed transfer and a wrong block digest both use up an attempt, and each attempt starts
    // with an emptied vector. Plain data has no digests here, so the first completed transfer is
    // taken, even a short one.
    for (uint32_t attempt = 0; attempt < DownloadAttempts && !arrived; ++attempt)
        arrived = DownloadRange(url, position, requestLength, &received)
                  && (entry.blockSize == 0 || VerifyBlockDigests(received.data(), received.size(), entry.blockSize));
    if (!arrived)
        received.clear();
    *length = 0;
    if (received.empty())
        return false;
    if (entry.blockSize == 0) {
        if (received.size() > room)
            return false;
        memcpy(buffer, received.data(), received.size());
        *length = uint32_t(received.size());
        return true;
    }
    // Drops the digests and joins the blocks. VerifyBlockDigests has accepted exactly these bytes,
    // so at least 16 remain at each step and the subtraction cannot wrap. A failure here may leave
    // the buffer partly filled.
    uint64_t at = 0;
    while (at < received.size()) {
        uint32_t piece = uint32_t(std::min<uint64_t>(entry.blockSize, received.size() - at - DigestSize));
        if (piece > room - *length)
            return false;
        memcpy(buffer + *length, received.data() + at, piece);
        *length += piece;
        at += uint64_t(piece) + DigestSize;
    }
    return true;
}

}  // namespace Repair

// ---- One file's repair ----------------------------------------------------------------

uint32_t ArchiveRepairState::RepairFile(uint32_t blockIndex, RepairFileCheck* check)
{
    FileRange file = GetFileRange(blockIndex);
    char hex[33];
    Repair::LowerHex(file.md5, hex);
    Repair::Log("Repair Start: md5=%s\n", hex);
    uint32_t status;
    {
        // The lock is held through the downloads and the file check, so a slow server keeps it
        // taken for that long. The held blocks are dropped on every outcome, so none is carried
        // into the next repair.
        LockHolder hold(lock_);
        repairing_ = true;
        cacheServed_ = false;
        status = RunRepair(file, hex, check);
        held_.clear();
        repairing_ = false;
    }
    if (status == RepairStatus::Repaired)
        Repair::Log("Repair Succeeded: md5=%s\n", hex);
    else
        Repair::Log("Repair Failed: md5=%s, status=%d\n", hex, int(status));
    return status;
}

uint32_t ArchiveRepairState::ObtainPendingBlocks(const FileRange& file, const char* hex)
{
    static const MD5Digest Zero{};
    for (auto it = FindFirst(file.start, file.end, true); it != tree_.end();
         it = FindNext(std::next(it), file.start, file.end, true)) {
        RepairRange& range = it->second;
        int64_t key = KeyOffset(it->first, range, file);
        // RunRepair calls this again when the check finds new damage; blocks already obtained are
        // skipped, and only the new ranges are fetched.
        if (held_.count(key))
            continue;
        Repair::Log("  Repairing: md5=%s, offset=%lld, length=%u\n", hex, (long long)key, range.length);
        // Plain bytes hold no table, and without the file's MD5 nothing can
        // be found or checked.
        if (range.kind != RepairRangeType::SectorData || MD5Digest::Equals(file.md5, Zero))
            return range.kind + 1;
        Held block{std::vector<uint8_t>(range.length), false};
        uint32_t length = range.length;
        // The cache is asked only for a range without a digest of its own; any other goes straight
        // to the server. Lookup may change length, so it is set again before the download.
        if (MD5Digest::Equals(range.digest, Zero) && cache_->Lookup({file.md5, key}, block.bytes.data(), &length)) {
            block.fromCache = true;
        } else {
            length = range.length;
            // A shorter block counts as a failure, since the rest of the buffer would still be
            // zeros. The range stays pending.
            if (!Repair::DownloadRepairData(file.md5, this, false, range.sourceOffset, block.bytes.data(), &length)
                || length != range.length)
                return range.kind + 1;
        }
        cacheServed_ = cacheServed_ || block.fromCache;
        held_[key] = std::move(block);
        Repair::Log(held_[key].fromCache ? "  Repaired from memory cache: offset=%lld, length=%u\n"
                                         : "  Repaired from internet: offset=%lld, length=%u\n",
                    (long long)key, length);
    }
    return RepairStatus::Repaired;
}

uint32_t ArchiveRepairState::RunRepair(const FileRange& file, const char* hex, RepairFileCheck* check)
{
    if (!file.exists)
        return RepairStatus::Repaired;
    bool refetched = false;
    // Each pass obtains the pending blocks and has the whole file hashed with them in place. It
    // repeats when hashing adds damaged ranges, and at most once more after a mismatch that cache
    // blocks may have caused.
    for (;;) {
        if (uint32_t status = ObtainPendingBlocks(file, hex))
            return status;
        if (held_.empty())
            return RepairStatus::Repaired;  // nothing was pending
        if (!check)
            return RepairStatus::NoSectorData;  // nothing could vouch for the bytes
        uint32_t before = 0;
        uint32_t repaired = 0;
        CountFileRanges(file, &before, &repaired);
        MD5Digest digest{};
        bool read = check->HashFile(&digest);
        uint32_t after = 0;
        CountFileRanges(file, &after, &repaired);
        // Comparing the counts before the digest matters: a hash made while new damage turned up
        // says nothing about the blocks held, which would otherwise be forgotten for no reason.
        if (after > before)
            continue;  // the check met damage the file lacked: obtain it too
        if (read && MD5Digest::Equals(digest, file.md5))
            break;
        ForgetFileBlocks(file);
        // Forgotten blocks are not looked up again in this run, so the next pass takes them from
        // the server. The refetched flag keeps this to one retry; a mismatch without cache blocks
        // ends the repair at once.
        if (cacheServed_ && !refetched) {
            // The cache's bytes may be the wrong ones: once more from the server.
            refetched = true;
            cacheServed_ = false;
            continue;
        }
        return RepairStatus::NoSectorData;
    }
    uint32_t status = RepairStatus::Repaired;
    for (auto& [key, block] : held_) {
        if (block.fromCache) {
            cache_->MarkVerified({file.md5, key});  // no other writer's record replaces it now
            continue;
        }
        // A refused store does not stop the loop: the other blocks are still offered to the cache
        // and the ranges below still lose their pending mark, though the status reports the
        // failure.
        if (!cache_->StoreBlock({file.md5, key}, block.bytes.data(), uint32_t(block.bytes.size()))) {
            writeFailed = 1;
            status = RepairStatus::CacheWriteFailed;
        }
    }
    // Reached only after the file's MD5 has matched. The earlier failure returns skip it, so their
    // ranges stay pending and a later RepairFile tries them again.
    for (auto it = FindFirst(file.start, file.end, true); it != tree_.end();
         it = FindNext(std::next(it), file.start, file.end, true))
        it->second.pending = false;
    return status;
}

}  // namespace Vardmoor
