// The file, source and transport manifests: key=value lines and ';'-separated
// entries, read from disk or over HTTP into three process-wide singletons.
// A manifest comes from a server in plain HTTP, so what it names is checked
// before anything is made of it: entry paths stay inside the load folder,
// sizes and counts are capped, and manifest chains end.
#include <cstring>
#include <set>

#include "System/Debug/Debug.h"
#include "System/File/Streaming/StreamingLocal.h"
#include "System/Lock/Lock.h"
#include "System/Memory/Memory.h"
#include "System/Net/URL.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

// Owned here: the Initialize functions create each singleton when it is still null, and the Free
// functions delete it. Reading another manifest adds to the same object, so entries gather across
// manifests and a repeated key replaces the earlier entry.
FileManifest* s_fileManifest = nullptr;
SourceManifest* s_sourceManifest = nullptr;

struct TransportManifest {
    int32_t version = 0;
    std::map<std::string, TransportRecord> records;
};
TransportManifest* s_transportManifest = nullptr;

// Manifests read by the current FileManifest::Initialize (file manifests,
// and the source and transport manifests their lines name), and the depth
// of the chain of file manifests being read.
std::set<std::string> s_chainSeen;
// Raised by EnterChain and lowered by ChainLevel. ReadDirectFileFromBuffer takes 0 to mean that it
// was called directly.
int s_chainDepth = 0;

Lock s_pickLock;
OnceFlag s_pickLockOnce;

uint32_t s_timeoutDivisor = 1;

void Fail(const char* message) { Debug::SetError(message, 0, StreamingErrorValue); }

bool IsHttp(const char* text) { return text && String::EqualNNoCase(text, "http://", 7); }

// Compares just the keyword's length, so this is a prefix test: a key "sourcemanifest" also
// matches "source", and callers must test the longer keyword first. A null key, from a line
// without '=', matches nothing.
bool KeyIs(const char* key, const char* keyword)
{
    return key && String::EqualNNoCase(key, keyword, String::Length(keyword));
}

// Leading decimal digits, with an optional sign; 0 when there are none.
int64_t LeadingNumber(const char* text)
{
    bool negative = false;
    if (*text == '-' || *text == '+')
        negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Up to this bound value * 10 + 9 still fits, so the step below cannot overflow. A longer
        // number saturates towards its sign.
        if (value > (INT64_MAX - 9) / 10)
            return negative ? INT64_MIN : INT64_MAX;  // far past any cap
        value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

// Splits value into at most `count` fields separated by runs of ';'. A field
// is taken only when a separator follows it, except the field `lastAlways`
// (and later), which is taken anyway. Returns the fields taken.
int SplitFields(char* value, char** fields, int count, int lastAlways)
{
    int taken = 0;
    char* p = value;
    while (taken < count && *p) {
        char* start = p;
        while (*p && *p != ';')
            ++p;
        bool separated = *p == ';';
        // With count 4 and lastAlways 3, "a.bin;100;tag;1" yields all four fields, since the last
        // is taken without a separator. "a.bin;100;tag" yields two: the third field still needs a
        // ';' after it.
        if (!separated && taken < lastAlways)
            break;
        // The whole run is overwritten, so each field ends as a string of its own and "a;;5;"
        // reads as "a" and "5"; an empty field cannot be written. The fields point into value and
        // live no longer than it does.
        while (*p == ';')
            *p++ = '\0';
        fields[taken++] = start;
    }
    return taken;
}

// Takes one path component, not a whole path. "nul.txt" and "Con .log" both count as devices,
// because the extension and the spaces before it are dropped first.
bool IsDeviceName(const char* component, size_t length)
{
    // The name before its first '.', whatever extension follows.
    size_t stem = 0;
    while (stem < length && component[stem] != '.')
        ++stem;
    while (stem > 0 && component[stem - 1] == ' ')
        --stem;
    char name[8] = {};
    // The names looked for have three or four characters; the bound also keeps the copy below
    // inside name, with its final NUL intact.
    if (stem < 3 || stem > 4)
        return false;
    for (size_t i = 0; i < stem; ++i)
        name[i] = char(component[i] >= 'a' && component[i] <= 'z' ? component[i] - 32 : component[i]);
    if (stem == 3)
        return !strcmp(name, "CON") || !strcmp(name, "NUL") || !strcmp(name, "AUX") || !strcmp(name, "PRN");
    // Digits 1 to 9 alone make a port name: "COM0" fails here, and "COM10" has already failed the
    // length test.
    return (!strncmp(name, "COM", 3) || !strncmp(name, "LPT", 3)) && name[3] >= '1' && name[3] <= '9';
}

void ToBackslashes(char* path)
{
    for (; *path; ++path)
        if (*path == '/')
            *path = '\\';
}

}  // namespace

namespace Streaming {

// Makes the form under which entries are stored and looked up: absolute, with '\' separators and
// ASCII letters in lower case, so "Data/A.bin" and "data\a.bin" share one key. The key buffer must
// hold StreamingLimits::PathSize characters; on failure it is left empty.
bool NormalizePath(const char* path, char* key)
{
    key[0] = '\0';
    char absolute[File::PathBufferSize];
    if (!path || !File::MakeAbsolutePath(path, absolute))
        return false;
    String::Copy(key, absolute, StreamingLimits::PathSize);
    for (char* c = key; *c; ++c) {
        if (*c == '/')
            *c = '\\';
        else if (*c >= 'A' && *c <= 'Z')
            *c = char(*c + 32);
    }
    return true;
}

// The path of a manifest entry, checked: relative, no drive, stream or
// device, no "..", and inside the load folder (the working directory) once
// made absolute. False (with a message) for anything else.
bool ResolveEntryPath(const char* name, char* absolute, const char* what, uint32_t* folderLengthOut)
{
    char message[512];
    // Sets the error text and returns false, so a check can refuse in one statement. The name is
    // cut to 200 characters to leave room for the rest of the message.
    auto refuse = [&](const char* why) {
        String::Format(message, sizeof message, "%s - Refused entry path '%.200s' (%s)", what, name, why);
        Fail(message);
        return false;
    };
    if (!*name)
        return refuse("empty");
    if (name[0] == '\\' || name[0] == '/' || File::GetRootLength(name) > 0)
        return refuse("rooted");
    // A ':' is refused at any position, which covers both "c:a.bin" and "a.bin:stream".
    if (strchr(name, ':'))
        return refuse("drive or stream");
    // Both separators divide components. A component is refused as a parent when it is exactly
    // "..", so "a..b" passes while "data/../x" stops at its second component.
    for (const char* c = name; *c;) {
        const char* end = c;
        while (*end && *end != '\\' && *end != '/')
            ++end;
        size_t length = size_t(end - c);
        if (length == 2 && c[0] == '.' && c[1] == '.')
            return refuse("parent");
        if (IsDeviceName(c, length))
            return refuse("device");
        c = *end ? end + 1 : end;
    }
    char folder[File::PathBufferSize];
    char full[File::PathBufferSize];
    if (!File::GetWorkingDirectory(folder) || !File::MakeAbsolutePath(name, full))
        return refuse("not absolute");
    // Brings the path to one kind of separator, as the prefix comparison below expects a '\' after
    // the folder.
    ToBackslashes(full);
    size_t folderLength = String::Length(folder);
    // Without its trailing '\' the folder's length is the index of the separator in full:
    // "C:\load\" becomes "C:\load", length 7, and "C:\load\a.bin" has its '\' at index 7. A drive
    // root becomes "C:", for which the same holds.
    while (folderLength > 0 && folder[folderLength - 1] == '\\')
        folder[--folderLength] = '\0';
    // Refused rather than cut, since a shortened path would name another file.
    if (String::Length(full) >= StreamingLimits::PathSize - 1)
        return refuse("too long");
    // The separator test matters as much as the prefix: with the folder "C:\load", the path
    // "C:\load2\a.bin" has the same first seven characters but a '2' where the '\' must be.
    if (!String::EqualNNoCase(full, folder, folderLength) || full[folderLength] != '\\')
        return refuse("outside the load folder");
    String::Copy(absolute, full, StreamingLimits::PathSize);
    // Lets a caller find the relative part: the character at this index in absolute is the '\'
    // before it.
    if (folderLengthOut)
        *folderLengthOut = uint32_t(folderLength);
    return true;
}

// Adds up all three manifests, because ParseLines holds them to one common cap.
uint32_t CountManifestItems()
{
    size_t count = 0;
    if (s_fileManifest)
        count += s_fileManifest->entries.size() + s_fileManifest->servers.size();
    if (s_sourceManifest)
        count += s_sourceManifest->entries.size() + s_sourceManifest->servers.size();
    if (s_transportManifest)
        count += s_transportManifest->records.size();
    return uint32_t(count);
}

uint32_t ScaledTimeout(uint32_t milliseconds)
{
    // The result is at least 1 ms: 3000 with a divisor of 10 gives 300, while a divisor of 4000
    // would give 0 and yields 1.
    uint32_t scaled = milliseconds / (s_timeoutDivisor ? s_timeoutDivisor : 1);
    return scaled ? scaled : 1;
}

void SetTimeoutDivisor(uint32_t divisor) { s_timeoutDivisor = divisor ? divisor : 1; }

}  // namespace Streaming

// ---- Line splitting ------------------------------------------------------------------

namespace {

// One line of a manifest, in place: *key is null for a line without '='.
bool GetItemTag(char* text, uint32_t* consumed, char** key, char** value)
{
    if (!*text)
        return false;
    *key = nullptr;
    *value = text;
    char* p = text;
    for (;; ++p) {
        // Takes the whole run of line ends, so CR LF counts as one and blank lines between entries
        // vanish. "version=3\r\n" gives key "version", value "3" and consumed 11.
        if (*p == '\r' || *p == '\n') {
            while (*p == '\r' || *p == '\n')
                *p++ = '\0';
            break;
        }
        if (*p == '=') {
            *p = '\0';
            *key = text;
            *value = p + 1;
        } else if (!*p) {
            // The final NUL is not consumed, so ParseLines finds it at its new position and stops.
            break;
        }
    }
    *consumed = uint32_t(p - text);
    return true;
}

// The loop of all three parsers; the handler returns 1 to go on, 0 to fail,
// 2 to stop with the result it left in *result.
template <typename Handler>
bool ParseLines(char* text, uint32_t length, const char* failText, Handler handler)
{
    // An empty manifest is valid and changes nothing.
    if (!*text)
        return true;
    // The length alone does not bound the scan: GetItemTag runs to a line end or a NUL, so the
    // text must be NUL-terminated. It must also be writable, as the lines are cut in place.
    char* end = text + length;
    char* p = text;
    while (p < end) {
        uint32_t consumed = 0;
        char* key;
        char* value;
        if (!GetItemTag(p, &consumed, &key, &value)) {
            Fail(failText);
            return false;
        }
        p += consumed;
        bool result = true;
        int action = handler(key, value, &result);
        if (action == 0)
            return false;
        // The lines after this one are left unread.
        if (action == 2)
            return result;
        // Checked after each line that lets the loop go on, over everything loaded so far and not
        // this text alone. Entries already stored stay when the parse fails here.
        if (Streaming::CountManifestItems() > StreamingLimits::MaxItems) {
            Fail("Manifests - Too many entries");
            return false;
        }
        if (p >= end || !*p)
            break;
    }
    return true;
}

// ---- Downloads and loads ----------------------------------------------------------------

}  // namespace

namespace System_Streaming {

// A whole manifest into memory.
class HttpCallback : public URL::DownloadCallback {
public:
    HttpCallback() { Event::Create(&event_); body_.reserve(1024); }
    ~HttpCallback() override { Event::Close(&event_); }

    uint32_t GetTimeout() override { return timeout_; }
    bool QueryFlag() override { return true; }
    bool OnData(const void* data, uint32_t length) override
    {
        // An empty block, or a length that is negative when read as signed, is passed over without
        // ending the download.
        if (int32_t(length) <= 0)
            return true;
        // Tested before the append, so body_ stays within the cap. The flag tells DownloadManifest
        // that another attempt is pointless.
        if (body_.size() + length > StreamingLimits::MaxManifestBody) {
            tooLarge_ = true;
            return false;
        }
        body_.append(static_cast<const char*>(data), length);
        received_ += length;
        return true;
    }
    void OnComplete(URL::DownloadStatus status) override
    {
        // The status is stored before the event is set, so a thread returning from Wait reads the
        // final value.
        status_ = status;
        Event::Set(&event_);
    }
    virtual void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }

    // Drops what a failed attempt delivered; otherwise the next attempt would append to it. The
    // timeout is kept, since DownloadManifest raises it from one attempt to the next.
    void Reset()
    {
        body_.clear();
        received_ = 0;
    }
    void Wait() { Event::Wait(&event_); }
    std::string& Body() { return body_; }
    int32_t Status() const { return status_; }
    bool TooLarge() const { return tooLarge_; }

private:
    std::string body_;
    uint32_t received_ = 0;
    int32_t status_ = 0;
    uint32_t timeout_ = 3000;
    HANDLE event_ = nullptr;
    bool tooLarge_ = false;
};

}  // namespace System_Streaming

namespace {

// Up to five attempts; the body NUL-terminated in *body on success, else the
// last status in *status (0 when no request was sent).
bool DownloadManifest(const char* url, std::string* body, int32_t* status)
{
    // One callback serves all attempts, which is how a longer timeout carries over.
    System_Streaming::HttpCallback callback;
    callback.SetTimeout(Streaming::ScaledTimeout(3000));
    *status = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (DownloadURL(url, &callback)) {
            callback.Wait();
            *status = callback.Status();
            // Here 0 means success, because a request has completed. On a false return from this
            // function it means that none was sent.
            if (*status == 0) {
                body->swap(callback.Body());
                return true;
            }
            if (callback.TooLarge())
                return false;  // no attempt will be smaller
        }
        callback.Reset();
        // Only a timeout lengthens the wait: with a divisor of 1, five timeouts in a row wait
        // 3000, 6000, 12000, 24000 and 48000 ms.
        if (*status == URL::DownloadTimedOut)
            callback.SetTimeout(callback.GetTimeout() * 2);
    }
    return false;
}

// A local manifest, whole, into a NUL-terminated block; false when missing
// or over the body cap.
bool LoadManifestFile(const char* path, char** text, uint32_t* length)
{
    FileInfo info;
    // The size is tested before anything is loaded. When the file information cannot be had,
    // LoadFile decides the outcome.
    if (File::GetFileInfo(path, &info) && info.size > int64_t(StreamingLimits::MaxManifestBody))
        return false;
    return File::LoadFile(path, text, length);
}

// A source or transport manifest from disk or over HTTP, through its parser;
// `what` names the reader in the failure texts ("SourceManifest", "Transport").
bool LoadDirect(const char* path, const char* failText, bool (*parse)(char*, uint32_t))
{
    char* text = nullptr;
    uint32_t length = 0;
    if (!LoadManifestFile(path, &text, &length)) {
        Fail(failText);
        return false;
    }
    // The parser cuts the text in place and copies what it keeps into strings of its own, so the
    // block can be freed straight after.
    bool ok = parse(text, length);
    Memory::SimpleFree(text);
    return ok;
}

bool LoadIndirect(const char* url, const char* what, const char* lastText, bool (*parse)(char*, uint32_t))
{
    std::string body;
    int32_t status = 0;
    if (DownloadManifest(url, &body, &status))
        return parse(body.data(), uint32_t(body.size()));
    char message[1024];
    if (status == 0) {
        String::Format(message, sizeof message, "%s::ReadIndirectFile - DownloadURL failed", what);
        Fail(message);
    } else {
        // Two errors are set for a failed request, both with its status: this one names the URL,
        // the next is the caller's general text.
        String::Format(message, sizeof message, "%s::ReadIndirectFile - DownloadURL failed - %s", what, url);
        Debug::SetError(message, uint32_t(status), StreamingErrorValue);
        Debug::SetError(lastText, uint32_t(status), StreamingErrorValue);
    }
    return false;
}

// A manifest's identity within one load: its kind, then its key or its URL
// in lower case.
std::string ManifestId(const char* kind, const char* name)
{
    // The kind keeps apart one path named in two roles: read as a file manifest it is "file:" plus
    // the key, as a source manifest "source:" plus the key.
    std::string id = kind;
    if (IsHttp(name)) {
        for (const char* c = name; *c; ++c)
            id += char(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c);
    } else {
        char key[StreamingLimits::PathSize];
        Streaming::NormalizePath(name, key);
        id += key;
    }
    return id;
}

bool RoomForAnotherManifest()
{
    // The set holds file, source and transport manifests alike, so the limit covers their sum.
    if (s_chainSeen.size() < StreamingLimits::MaxManifests)
        return true;
    Fail("FileManifest - Too many manifests");
    return false;
}

bool EnterChain(const char* name)
{
    // Each level of the chain is a nested call, so this limit also bounds the stack used.
    if (s_chainDepth >= StreamingLimits::MaxChainDepth) {
        Fail("FileManifest - Manifest chain too deep");
        return false;
    }
    if (!RoomForAnotherManifest())
        return false;
    // The insert fails for a manifest already read in this load, which ends a manifest that names
    // itself as well as a longer loop.
    if (!s_chainSeen.insert(ManifestId("file:", name)).second) {
        Fail("FileManifest - Manifest chain repeats a manifest");
        return false;
    }
    // Raised last, so a refusal leaves the depth as it was. A caller that gets true must create a
    // ChainLevel to lower it again.
    ++s_chainDepth;
    return true;
}

// A source or transport manifest a line names: false when the load has
// read as many manifests as it may; *again when this one was read already
// (then it is not read twice).
bool NoteNamedManifest(const char* kind, const char* name, bool* again)
{
    *again = !name || !*name;
    if (*again)
        return true;  // nothing to read
    std::string id = ManifestId(kind, name);
    *again = s_chainSeen.count(id) != 0;
    // A repeat is a success, unlike in EnterChain: two file manifests may name the same source
    // manifest, and the second mention is passed over.
    if (*again)
        return true;
    if (!RoomForAnotherManifest())
        return false;
    s_chainSeen.insert(id);
    return true;
}

// Lowers the depth on every way out of the reader. It is declared after EnterChain has succeeded;
// any earlier, a refused manifest would lower a depth it had not raised.
struct ChainLevel {
    ~ChainLevel() { --s_chainDepth; }
};

// Reads "name;size;tag;flags" into the file manifest. A refused line sets an error but still
// returns true, so one bad entry does not end the load.
bool ParseFileEntry(char* value)
{
    char* fields[4] = {};
    int taken = SplitFields(value, fields, 4, 3);
    FileManifestEntry entry;
    entry.name = taken > 0 ? fields[0] : "";
    entry.tag = taken > 2 ? fields[2] : "";
    entry.size = taken > 1 ? LeadingNumber(fields[1]) : 0;
    entry.flags = taken > 3 ? uint32_t(LeadingNumber(fields[3])) : 0;
    // A number too long for 64 bits was saturated by LeadingNumber and is caught by this test as
    // well.
    if (entry.size < 0 || entry.size > StreamingLimits::MaxFileSize) {
        char message[512];
        String::Format(message, sizeof message, "FileManifest::ParseEntry - Refused size of '%.200s'",
                       entry.name.c_str());
        Fail(message);
        return true;  // the line is skipped
    }
    if (!Streaming::ResolveEntryPath(entry.name.c_str(), entry.absolutePath, "FileManifest::ParseEntry",
                                     &entry.loadFolderLength))
        return true;
    // Size 0 stands for a folder, which is made at once unless it exists: "maps;" has no size
    // field and so makes the folder maps.
    if (entry.size == 0 && File::GetFileKind(entry.absolutePath) != FileKind::Directory)
        File::MakeDirectory(entry.absolutePath, true);
    char key[StreamingLimits::PathSize];
    Streaming::NormalizePath(entry.absolutePath, key);
    // A later line for the same path replaces the earlier entry, whatever case or separators it
    // was written with.
    s_fileManifest->entries[key] = std::move(entry);
    return true;
}

}  // namespace

// ---- File manifest -------------------------------------------------------------------------

FileManifest* FileManifest::Get() { return s_fileManifest; }

bool FileManifest::Initialize(const char* manifest)
{
    if (!s_fileManifest)
        s_fileManifest = new FileManifest;
    if (!s_sourceManifest)
        s_sourceManifest = new SourceManifest;
    // With null this just creates the empty transport manifest. It has to exist before parsing, as
    // lines of the file manifest may add to it.
    if (!Transport::Initialize(nullptr)) {
        Fail("FileManifest::Initialize - Transport");
        return false;
    }
    if (!manifest)
        return true;
    // Each load starts with no manifests seen, so calling Initialize again with the same manifest
    // reads it again.
    s_chainSeen.clear();
    s_chainDepth = 0;
    bool ok = IsHttp(manifest) ? ReadIndirectFile(manifest) : ReadDirectFile(manifest);
    s_chainSeen.clear();
    return ok;
}

bool FileManifest::ReadDirectFile(const char* path)
{
    if (!EnterChain(path))
        return false;
    ChainLevel level;
    char* text = nullptr;
    uint32_t length = 0;
    if (!LoadManifestFile(path, &text, &length)) {
        Fail("FileManifest::ReadDirectFile - LoadFile failed");
        return false;
    }
    // Lines of this text may open further manifests, so the text is freed only after the whole
    // chain below it has returned.
    bool ok = ReadDirectFileFromBuffer(text, length);
    Memory::SimpleFree(text);
    if (!ok)
        Fail("FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return ok;
}

bool FileManifest::ReadIndirectFile(const char* url)
{
    if (!EnterChain(url))
        return false;
    ChainLevel level;
    std::string body;
    int32_t status = 0;
    if (!DownloadManifest(url, &body, &status)) {
        char message[1024];
        // No request was sent, so there is no status to report.
        if (status == 0) {
            Debug::SetError("FileManifest::ReadIndirectFile - DownloadURL failed with no error", 0,
                            StreamingErrorValue);
        } else {
            String::Format(message, sizeof message, "FileManifest::ReadIndirectFile - DownloadURL failed - %s", url);
            Debug::SetError(message, uint32_t(status), StreamingErrorValue);
        }
        return false;
    }
    // The body is cut in place and must outlive the parse; entries and servers are copied out of
    // it.
    return ReadDirectFileFromBuffer(body.data(), uint32_t(body.size()));
}

bool FileManifest::ReadDirectFileFromBuffer(char* text, uint32_t length)
{
    // Called from outside a chain, the text is a load of its own.
    struct Load {
        // Fixed on entry, so both clears agree. Inside a chain the depth is at least 1 and the set
        // is left alone; clearing it there would forget the manifests above and let a loop run on
        // to the depth limit.
        bool own = s_chainDepth == 0;
        Load() { if (own) s_chainSeen.clear(); }
        ~Load() { if (own) s_chainSeen.clear(); }
    } load;
    // Initialize must have run first: the handler writes through this pointer without testing it.
    FileManifest* manifest = s_fileManifest;
    return ParseLines(text, length, "FileManifest::ReadDirectFileFromBuffer - GetItemTag failed",
                      [&](char* key, char* value, bool* result) {
                          if (KeyIs(key, "version")) {
                              manifest->version = int32_t(LeadingNumber(value));
                          } else if (KeyIs(key, "manifest")) {
                              *result = IsHttp(value) ? ReadIndirectFile(value) : ReadDirectFile(value);
                              // The named manifest takes over: its result becomes this one's, and
                              // lines below are not read. What the lines above added stays.
                              return 2;
                          } else if (KeyIs(key, "sourcemanifest")) {
                              bool again = false;
                              // Noted before it is read. When it was read already, the second half
                              // is skipped and the line succeeds.
                              if (!NoteNamedManifest("source:", value, &again) ||
                                  (!again && !SourceManifest::Initialize(value))) {
                                  Fail("FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed");
                                  return 0;
                              }
                          } else if (KeyIs(key, "transportmanifest")) {
                              bool again = false;
                              if (!NoteNamedManifest("transport:", value, &again) ||
                                  (!again && !Transport::Initialize(value))) {
                                  Fail("FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed");
                                  return 0;
                              }
                          } else if (KeyIs(key, "source")) {
                              manifest->servers.push_back(value);
                          } else if (KeyIs(key, "bgpreloadsleep")) {
                              manifest->backgroundSleep = int32_t(LeadingNumber(value));
                          } else {
                              // Whatever stands before an unknown '=' is ignored, so
                              // "x=a.bin;5;t;" and "a.bin;5;t;" make the same entry.
                              ParseFileEntry(value);
                          }
                          return 1;
                      });
}

const FileManifestEntry* FileManifest::FindEntry(const char* key)
{
    // The key must be in the form NormalizePath gives, as the search is exact. The entry returned
    // belongs to the manifest and is gone after Free.
    if (!s_fileManifest || !key || !*key)
        return nullptr;
    auto found = s_fileManifest->entries.find(key);
    return found == s_fileManifest->entries.end() ? nullptr : &found->second;
}

namespace {
// Shuffles the list in place and returns its first server; one pick at a
// time, since every pick reorders the list.
std::string Pick(std::vector<std::string>& servers)
{
    RunOnce(s_pickLockOnce, [](void*) { s_pickLock.Initialize(); }, nullptr);
    LockHolder hold(s_pickLock);
    if (servers.empty())
        return "";
    // Swaps each position with one from 0 up to itself: with three servers, index 1 trades with 0
    // or 1, then index 2 with 0, 1 or 2. A list of one is left as it is.
    for (size_t i = 1; i < servers.size(); ++i)
        std::swap(servers[i], servers[Random::Next() % (i + 1)]);
    // Returned as a copy, made while the lock is still held, so a later shuffle cannot change it.
    return servers[0];
}
}  // namespace

std::string FileManifest::PickServer() { return s_fileManifest ? Pick(s_fileManifest->servers) : ""; }

void FileManifest::Free()
{
    // Entry pointers handed out by FindEntry are invalid from here on. The null lets lookups
    // report nothing and Initialize start afresh.
    delete s_fileManifest;
    s_fileManifest = nullptr;
}

// ---- Source manifest --------------------------------------------------------------------------

namespace {

bool ParseSourceManifest(char* text, uint32_t length)
{
    SourceManifest* manifest = s_sourceManifest;
    return ParseLines(text, length, "SourceManifest::ReadDirectfile - GetItemTag failed",
                      [&](char* key, char* value, bool*) {
                          if (KeyIs(key, "version")) {
                              manifest->version = int32_t(LeadingNumber(value));
                          } else if (KeyIs(key, "source")) {
                              manifest->servers.push_back(value);
                          } else {
                              char* fields[2] = {};
                              // The path needs a ';' after it, the second field does not:
                              // "a.bin;prefix/" gives the path "a.bin" and the URL "prefix/a.bin".
                              int taken = SplitFields(value, fields, 2, 1);
                              const char* path = taken > 0 ? fields[0] : "";
                              SourceEntry entry;
                              if (!Streaming::ResolveEntryPath(path, entry.absolutePath, "SourceManifest::ParseEntry"))
                                  return 1;
                              // The path is appended as the manifest wrote it, not in its absolute
                              // form, and no separator is added between the two.
                              entry.url = std::string(taken > 1 ? fields[1] : "") + path;
                              char key[StreamingLimits::PathSize];
                              Streaming::NormalizePath(entry.absolutePath, key);
                              manifest->entries[key] = std::move(entry);
                          }
                          return 1;
                      });
}

}  // namespace

bool SourceManifest::Initialize(const char* manifest)
{
    if (!s_sourceManifest)
        s_sourceManifest = new SourceManifest;
    // Null or empty just makes sure that the manifest object exists.
    if (!manifest || !*manifest)
        return true;
    return IsHttp(manifest) ? ReadIndirectFile(manifest) : ReadDirectfile(manifest);
}

bool SourceManifest::ReadDirectfile(const char* path)
{
    return LoadDirect(path, "SourceManifest::ReadDirectfile - failed to load file", ParseSourceManifest);
}

bool SourceManifest::ReadIndirectFile(const char* url)
{
    return LoadIndirect(url, "SourceManifest", "Failed to load source manifest.", ParseSourceManifest);
}

std::string SourceManifest::FindUrl(const char* key)
{
    if (!s_sourceManifest || !key)
        return "";
    auto found = s_sourceManifest->entries.find(key);
    return found == s_sourceManifest->entries.end() ? "" : found->second.url;
}

std::string SourceManifest::PickServer() { return s_sourceManifest ? Pick(s_sourceManifest->servers) : ""; }

void SourceManifest::Free()
{
    delete s_sourceManifest;
    s_sourceManifest = nullptr;
}

namespace Streaming {
std::string ResolveSourceUrl(const char* key)
{
    // An entry's own URL wins. Failing that, a server of the source manifest is used, and after it
    // one of the file manifest, so the latter's servers matter only when the former has none.
    std::string url = SourceManifest::FindUrl(key);
    if (!url.empty())
        return url;
    // Picking reshuffles the list, so repeated calls for one key may name different servers.
    std::string server = SourceManifest::PickServer();
    if (server.empty())
        server = FileManifest::PickServer();
    const FileManifestEntry* entry = FileManifest::FindEntry(key);
    // Server and name are joined as they stand, so the server must bring its own final '/': "s/"
    // and "a.bin" give "s/a.bin". A key without an entry gives the server alone.
    return server + (entry ? entry->name : "");
}
}  // namespace Streaming

// ---- Transport manifest --------------------------------------------------------------------------

namespace Transport {

namespace {
bool ParseTransportManifest(char* text, uint32_t length)
{
    TransportManifest* manifest = s_transportManifest;
    return ParseLines(text, length, "Transport::ReadDirectFile - GetItemTag failed",
                      [&](char* key, char* value, bool*) {
                          if (KeyIs(key, "version")) {
                              manifest->version = int32_t(LeadingNumber(value));
                              return 1;
                          }
                          char* fields[3] = {};
                          // All three fields need a ';' after them: "b/c.bin;4096;512;" gives both
                          // sizes, while without the last ';' the split size stays 0.
                          int taken = SplitFields(value, fields, 3, 3);
                          TransportRecord record;
                          record.name = taken > 0 ? fields[0] : "";
                          record.blockSize = taken > 1 ? uint32_t(LeadingNumber(fields[1])) : 0;
                          record.splitSize = taken > 2 ? uint32_t(LeadingNumber(fields[2])) : 0;
                          // Copied first, because the record is moved into the map under this
                          // name.
                          std::string name = record.name;
                          manifest->records[name] = std::move(record);
                          return 1;
                      });
}
}  // namespace

bool Initialize(const char* manifest)
{
    if (!s_transportManifest)
        s_transportManifest = new TransportManifest;
    if (!manifest || !*manifest)
        return true;
    return IsHttp(manifest) ? ReadIndirectFile(manifest) : ReadDirectFile(manifest);
}

bool ReadDirectFile(const char* path)
{
    return LoadDirect(path, "Transport::ReadDirectFile - failed to load file", ParseTransportManifest);
}

bool ReadIndirectFile(const char* url)
{
    return LoadIndirect(url, "Transport", "Failed to load transport manifest.", ParseTransportManifest);
}

const TransportRecord* FindRecord(const char* url)
{
    if (!s_transportManifest || !url)
        return nullptr;
    // Names are matched exactly, with case, unlike the normalized keys of the other two manifests.
    auto find = [](const char* name) -> const TransportRecord* {
        auto found = s_transportManifest->records.find(name);
        return found == s_transportManifest->records.end() ? nullptr : &found->second;
    };
    size_t length = String::Length(url);
    const char* slashes[3] = {};
    int seen = 0;
    // Walks back from the end and notes up to three slashes, the last one first. For "s/a/b/c.bin"
    // they stand before "c.bin", "b" and "a".
    for (size_t i = length; i-- > 0 && seen < 3;)
        if (url[i] == '/')
            slashes[seen++] = url + i;
    if (seen == 0)
        return find(url);
    // A URL with a single slash has no match; two are needed to cut out the last two components.
    if (seen < 2)
        return nullptr;
    // The last two components are tried before the last three: "b/c.bin" first, then "a/b/c.bin".
    if (const TransportRecord* record = find(slashes[1] + 1))
        return record;
    if (seen < 3)
        return nullptr;
    return find(slashes[2] + 1);
}

void FreeManifest()
{
    // Records returned by FindRecord point into this manifest and must not be used afterwards.
    delete s_transportManifest;
    s_transportManifest = nullptr;
}

}  // namespace Transport

}  // namespace Vardmoor
