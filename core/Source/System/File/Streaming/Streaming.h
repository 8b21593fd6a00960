// Streamed game data. A file-stack layer answers for every file the file
// manifest lists: the file's bytes live in chunk storage (a ".part" file
// beside it) filled over HTTP, or from a "file://" source, while it is read.
// Paths the manifest does not list, and listed files already complete on
// disk, pass straight through.
//
// Manifests, answers from servers and stored ".part" files are outside input:
// entry paths that leave the load folder are skipped, sizes and counts are
// capped, byte ranges are checked against the status and the block digests,
// and a ".part" file whose table does not describe its slots is reset.
//
// Failures go on the calling thread's error chain with value 20 (the
// transport's with 21) and return false.
#pragma once
#include <cstdint>

#include "System/File/File.h"

namespace Vardmoor {

// Loads the manifest (a path, an "http://" URL, or null), prepares the chunk
// storage (the shared storage file at storagePath, else ".part" files),
// starts the background download threads and installs the layer. True when
// streaming runs, also when it already ran. dataPath, when given, is the
// folder the manifests' relative paths resolve against (else the manifest's
// own folder, or the working directory for a URL).
bool InitializeStreaming(const char* manifest, const char* storagePath, const char* instanceName,
                         const char* dataPath, uint32_t requireStorage);
// Stops the downloads and the storage thread and frees storage and
// manifests. The layer stays on the stack (and forwards everything that
// has no manifest entry). The storage cannot start again in this process.
void ShutdownStreaming();

namespace Streaming {
// Stops and frees the background download machinery; nothing when not
// running. The layer keeps serving from the storage.
void StopBackgroundDownload();
// A flag-2 entry whose file the layer below holds at the manifest size.
bool IsStreamedFileComplete(const char* path);
// Replaces the path (a 260-byte buffer) by its ".part" name when it has a
// storage record; otherwise leaves it.
void GetPartPath(char* path);
bool HasStorageRecord(const char* path);
// The key of a path: absolute, '\' separators, ASCII lower case, at most 259
// characters; "" (and false) when it cannot be made absolute.
bool NormalizePath(const char* path, char* key);
// Pushes the layer when the stack has none yet.
void InstallLayer();
// Tests only: divides every network time-out (manifests and ranges) by the
// divisor (1: as built).
void SetTimeoutDivisor(uint32_t divisor);
}  // namespace Streaming

// The layer itself (its description is FileStack_Streaming::Layer).
class FileStack_Streaming {
public:
    static const FileLayer Layer;

    static bool Open(FileLayer* layer, FileRequest* request);
    static bool Close(FileLayer* layer, FileRequest* request);
    static bool Flush(FileLayer* layer, FileRequest* request);
    static bool ReadAt(FileLayer* layer, FileRequest* request);
    static bool Enumerate(FileLayer* layer, FileRequest* request);
    static bool GetFileInfo(FileLayer* layer, FileRequest* request);
    static bool GetFileKind(FileLayer* layer, FileRequest* request);
    static bool Shutdown(FileLayer* layer, FileRequest* request);
    // Write, WriteAt and SetSize: refused on a streamed handle (they would
    // land in its ".part" file), forwarded otherwise.
    static bool RefuseOnStreamed(FileLayer* layer, FileRequest* request);
};

}  // namespace Vardmoor
