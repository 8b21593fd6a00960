/*
 * Runs one HTTP GET per fetcher object while the caller waits on an event, and gathers the body in
 * memory or in a file. The request hands its pieces to OnData and ends in OnComplete, which stores
 * the status and sets the event Fetch waits for. Pieces, completion and abandonment take the same
 * lock, so the file is not closed in the middle of a write. Callers must read the result between
 * Fetch and Release.
 */
#include "App/DownloadFetchers.h"

#include "System/Time/Time.h"

namespace Vardmoor {
namespace Krell {

namespace {
constexpr uint32_t HttpNoContent = 204;
// The time-outs of the request itself (WinINet's connect and receive).
constexpr uint32_t TextTimeout = 5000;
constexpr uint32_t FileTimeout = 300000;
volatile long g_live = 0;
}  // namespace

Fetcher::Fetcher(const std::string& url, uint32_t timeout) : url_(url), timeout_(timeout)
{
    lock_.Initialize();
    Event::Create(&event_);
    Atomic::Increment(&g_live);
}

Fetcher::~Fetcher()
{
    Event::Close(&event_);
    lock_.Destroy();
    Atomic::Decrement(&g_live);
}

long Fetcher::CountLive()
{
    return g_live;
}

int Fetcher::Fetch(uint32_t waitMilliseconds)
{
    if (!event_)
        return FetchResult::NotStarted;
    // The request's reference, dropped by OnComplete, which comes only when
    // DownloadURL returns true.
    Atomic::Increment(&references_);
    if (!DownloadURL(url_.c_str(), this)) {
        DropReference();
        return FetchResult::NotStarted;
    }
    // OnComplete stores the status before it sets the event, so a wait that succeeds reads it
    // without the lock.
    if (Event::TimedWait(waitMilliseconds, &event_))
        return status_;
    // The request may still complete between the end of the wait and this lock. The result stays
    // WaitEnded, and CloseFile then runs twice, which its null check allows.
    LockHolder hold(lock_);
    abandoned_.store(true);
    Abandoned();
    return FetchResult::WaitEnded;
}

void Fetcher::Release()
{
    DropReference();
}

bool Fetcher::ShouldStop()
{
    return abandoned_.load();
}

void Fetcher::OnComplete(URL::DownloadStatus status)
{
    {
        // The block ends before the reference drops, because deleting the fetcher destroys this
        // lock.
        LockHolder hold(lock_);
        status_ = status;
        Completed(status);
    }
    Event::Set(&event_);
    // The last touch: the caller may have gone already.
    DropReference();
}

void Fetcher::DropReference()
{
    if (Atomic::Decrement(&references_) == 0)
        delete this;
}

bool TextFetcher::OnData(const void* data, uint32_t length)
{
    if (!data || length == 0)
        return true;
    LockHolder hold(lock_);
    if (abandoned_.load() || text_.size() + length > MaxLength) {
        // The swap gives the buffer back at once, where clear may keep its capacity. A text of
        // exactly 65536 bytes still passes the check above.
        std::string().swap(text_);
        return false;
    }
    text_.append(static_cast<const char*>(data), length);
    return true;
}

void TextFetcher::Completed(URL::DownloadStatus status)
{
    if (status == URL::DownloadSuccess && GetStatusCode() == HttpNoContent)
        text_.clear();
}

FileFetcher::FileFetcher(const std::string& url, const std::string& path, uint32_t timeout, uint64_t maxBytes,
                         uint32_t deadlineMilliseconds)
    : Fetcher(url, timeout),
      path_(path),
      maxBytes_(maxBytes),
      deadline_(Time::GetTickMilliseconds() + deadlineMilliseconds)
{
}

FileFetcher::~FileFetcher()
{
    CloseFile();
}

bool FileFetcher::OnData(const void* data, uint32_t length)
{
    LockHolder hold(lock_);
    // A piece that would cross the limit is refused whole: with 1000 of 1024 bytes written, a
    // piece of 100 leaves the file at 1000.
    if (path_.empty() || abandoned_.load() || written_ + length > maxBytes_)
        return false;
    if (!file_ && !File::Open(path_.c_str(), FileOpen::Read | FileOpen::Write | FileOpen::Truncate, &file_))
        return false;
    uint32_t count = length;
    if (!File::Write(file_, data, &count) || count != length)
        return false;
    written_ += length;
    return true;
}

bool FileFetcher::ShouldStop()
{
    return Fetcher::ShouldStop() || Time::GetTickMilliseconds() >= deadline_;
}

void FileFetcher::CloseFile()
{
    if (file_)
        File::Close(file_);
    file_ = nullptr;
}

}  // namespace Krell

bool FetchURLText(const std::string& url, uint32_t milliseconds, std::string* text)
{
    text->clear();
    auto* fetcher = new Krell::TextFetcher(url, Krell::TextTimeout);
    bool fetched = fetcher->Fetch(milliseconds) == URL::DownloadSuccess;
    // Copied before Release, which may delete the fetcher and its text.
    if (fetched)
        *text = fetcher->GetText();
    fetcher->Release();
    return fetched;
}

bool FetchURLFile(const std::string& url, const std::string& path, const FileFetchLimits& limits)
{
    auto* fetcher = new Krell::FileFetcher(url, path, Krell::FileTimeout, limits.maxBytes, limits.deadlineMilliseconds);
    bool fetched = fetcher->Fetch(limits.deadlineMilliseconds) == URL::DownloadSuccess;
    fetcher->Release();
    return fetched;
}

}  // namespace Vardmoor
