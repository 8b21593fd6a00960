// What the streaming tests share: the servers TestData.sh started, one
// streaming session for the whole test program (the storage cannot start
// twice in a process), and listing files in a folder of their own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "System/File/Streaming/StreamingLocal.h"
#include "System/Debug/Debug.h"
#include "System/Net/URL.h"
#include "System/String/String.h"
#include "TestSupport/TestSupport.h"

namespace Vardmoor {
namespace StreamTest {

using Bytes = std::vector<uint8_t>;

// "http://127.0.0.1:PORT" of "lighttpd" or "peer" (ports.txt).
std::string Base(const char* server);
// The source file the servers hold in every layout.
const Bytes& Source();
Bytes Slice(const Bytes& bytes, size_t offset, size_t length);

// The lines lighttpd (or the peer) logged since the mark was taken.
class ServerLog {
public:
    explicit ServerLog(const char* name);  // "access.log" or "peer.log"
    std::vector<std::string> NewLines() const;

private:
    std::string name_;
    size_t mark_;
};

// A scratch folder whose files the manifest lists. Entries are added with
// the folder as the load folder, so their names are relative to it.
class ListedFolder {
public:
    explicit ListedFolder(const char* name);
    const std::string& Path() const { return folder_.Path(); }
    std::string operator/(const std::string& name) const { return folder_ / name; }
    // A file manifest text (entries, "source=" lines ...), loaded as is.
    bool Load(const std::string& text);
    // One entry and its source: the URL prefix followed by the name.
    bool List(const std::string& name, int64_t size, const std::string& tag, uint32_t flags,
              const std::string& urlPrefix);
    // What the Linux side sees of a file of the folder.
    std::string Linux(const std::string& command, const std::string& name) const;

private:
    TestSupport::ScratchFolder folder_;
};

// Reads through the file stack (the streaming layer on top).
bool ReadRange(const std::string& path, int64_t offset, uint32_t length, Bytes* out);

// The messages of the calling thread's error chain, newest first.
std::vector<std::string> ErrorMessages();
bool HasMessage(const std::string& text);

}  // namespace StreamTest
}  // namespace Vardmoor
