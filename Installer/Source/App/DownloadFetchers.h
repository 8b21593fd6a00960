// What the installer fetches over HTTP: short texts (the decryption key that
// the product symbol "DecryptionKeyURL" names, the address of the next
// replacement installer) and one whole file (the replacement archive).
//
// A fetcher is the request's callback and the caller's result at once, and
// both hold a reference on it: the caller waits a bounded time for the
// request's end, and a request that outlives the wait still finds its
// fetcher alive. OnComplete stores the status, signals and drops the
// request's reference last; whichever reference goes last frees the
// fetcher and its event. Once the caller stops waiting, the fetcher refuses
// every further piece and asks the request to stop.
//
// What a server sends is outside input: a result counts only when the
// request ended with status 0 within the wait (a cut, late or refused
// answer gives nothing), a text is at most 64 KiB, a file at most its
// byte limit and its deadline.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "System/File/File.h"
#include "System/Lock/Lock.h"
#include "System/Net/URL.h"

namespace Vardmoor {
namespace Krell {

// Fetch's results beside the URL::DownloadStatus values (0 to 10) of a
// request that ended within the wait.
namespace FetchResult {
constexpr int NotStarted = -2;  // DownloadURL refused the request
constexpr int WaitEnded = -1;   // no end within the wait; the request is abandoned
}  // namespace FetchResult

class Fetcher : public URL::DownloadCallback {
public:
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    // Starts the GET of the fetcher's URL and waits at most the time for its
    // end. The request's status, or a FetchResult. Once per fetcher.
    int Fetch(uint32_t waitMilliseconds);
    // Drops the caller's reference; the fetcher must not be used after it.
    void Release();
    const std::string& GetURL() const { return url_; }
    // The HTTP status the request reported; 0 until then.
    uint32_t GetStatusCode() const { return code_; }
    // Fetchers not yet freed in this process: a test waits until requests
    // that outlived their wait have let theirs go.
    static long CountLive();

    uint32_t GetTimeout() override { return timeout_; }
    bool QueryFlag() override { return true; }
    void OnStatusCode(uint32_t code) override { code_ = code; }
    // True once the caller stopped waiting.
    bool ShouldStop() override;
    void OnComplete(URL::DownloadStatus status) override;

protected:
    // The caller's reference is the first.
    Fetcher(const std::string& url, uint32_t timeout);
    ~Fetcher() override;
    // Under the lock, once: the request ended; the caller stopped waiting.
    virtual void Completed(URL::DownloadStatus) {}
    virtual void Abandoned() {}
    // Held around every piece and both ends.
    Lock lock_;
    std::atomic<bool> abandoned_{false};

private:
    void DropReference();

    std::string url_;
    uint32_t timeout_;
    volatile long references_ = 1;
    HANDLE event_ = nullptr;
    volatile uint32_t code_ = 0;
    URL::DownloadStatus status_ = URL::DownloadFailed;
};

// The body as text.
class TextFetcher : public Fetcher {
public:
    static constexpr size_t MaxLength = 64 * 1024;
    TextFetcher(const std::string& url, uint32_t timeout) : Fetcher(url, timeout) {}
    // Appends the piece; refused (status 5) once the text would pass
    // MaxLength, and after the caller stopped waiting.
    bool OnData(const void* data, uint32_t length) override;
    // Read only after a Fetch that gave 0: empty for a 204 answer, whatever
    // its body.
    const std::string& GetText() const { return text_; }

protected:
    void Completed(URL::DownloadStatus status) override;

private:
    std::string text_;
};

// The body into a file, created (flags 0x403: read, write, always create,
// no sharing) only once the body begins, so an answer that is not 2xx makes
// no file; the file is closed when the request ends or the caller stops
// waiting. An empty path refuses the body.
class FileFetcher : public Fetcher {
public:
    FileFetcher(const std::string& url, const std::string& path, uint32_t timeout, uint64_t maxBytes,
                uint32_t deadlineMilliseconds);
    // Refused past the byte limit, on a failed open or write, and after the
    // caller stopped waiting.
    bool OnData(const void* data, uint32_t length) override;
    // Also true once the deadline, counted from construction, has passed.
    bool ShouldStop() override;
    uint64_t GetWritten() const { return written_; }

protected:
    ~FileFetcher() override;
    void Completed(URL::DownloadStatus) override { CloseFile(); }
    void Abandoned() override { CloseFile(); }

private:
    void CloseFile();

    std::string path_;
    FileHandle* file_ = nullptr;
    uint64_t maxBytes_;
    uint64_t deadline_;
    uint64_t written_ = 0;
};

}  // namespace Krell

// The whole body of one GET of the URL as text: true only when the request
// ended with status 0 within the time (a request still running then is
// abandoned; a 204 answer gives ""). Otherwise false and no text.
bool FetchURLText(const std::string& url, uint32_t milliseconds, std::string* text);

// The file fetch's bounds: bytes written, and the time from the start after
// which the request is stopped and its wait ends.
struct FileFetchLimits {
    uint64_t maxBytes;
    uint32_t deadlineMilliseconds;
};
// The body of one GET of the URL into the file at the path: true only when
// the request ended with status 0 within the limits. A failed fetch may
// leave a partial file, closed.
bool FetchURLFile(const std::string& url, const std::string& path, const FileFetchLimits& limits);

}  // namespace Vardmoor
