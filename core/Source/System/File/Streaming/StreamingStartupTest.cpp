// Start-up and shutdown in fresh processes (the storage starts once per
// process), the handle lifecycle under Wine's heap checks, the shared
// storage file, and what a crash at any write leaves in a ".part" file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "System/File/Streaming/StreamingTestSupport.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

using namespace Vardmoor;
using namespace Vardmoor::StreamTest;

namespace {

constexpr uint32_t Chunk = 16384;
const int64_t SourceSize = 5 * 16384 + 1234;

// A child's checks: each failure is one line on standard error.
void Check(bool ok, const char* what)
{
    if (!ok)
        std::fprintf(stderr, "failed: %s\n", what);
}

bool ChainHas(const char* text)
{
    bool found = HasMessage(text);
    Debug::ClearErrorChain();
    return found;
}

std::string ChildFolder(const char* name)
{
    std::string folder = TestSupport::ScratchRoot() + name + "\\";
    TestSupport::MakeFolders(folder);
    return folder;
}

std::string Cwd()
{
    char path[File::PathBufferSize];
    File::GetWorkingDirectory(path);
    return path;
}

void StartupChild()
{
    std::string folder = ChildFolder("startup");
    std::string saved = Cwd();
    Check(!InitializeStreaming((folder + "missing.txt").c_str(), nullptr, nullptr, nullptr, 0) &&
              ChainHas("InitializeStreaming - Could not load manifest") && Cwd() == saved,
          "a missing manifest");
    Check(!InitializeStreaming(nullptr, nullptr, nullptr, (folder + "nowhere").c_str(), 0) &&
              HasMessage("InitializeStreaming - Invalid data path specified") &&
              ChainHas("InitializeStreaming - Failed to change working directory"),
          "an invalid data path");
    // A storage file that does not parse, required: refused.
    std::string storage = folder + "storage.bin";
    TestSupport::WriteBytes(storage, "junk");
    Check(!InitializeStreaming(nullptr, storage.c_str(), nullptr, nullptr, 1) &&
              ChainHas("InitializeStreaming - Could not initialize storage"),
          "a required storage file that does not parse");
    // Not required: ".part" files, and the storage file is deleted.
    TestSupport::WriteBytes(folder + "m.txt", "here.bin;5;t;0\n");
    TestSupport::MakeFolders(folder + "data");
    Check(InitializeStreaming((folder + "m.txt").c_str(), storage.c_str(), "inst", (folder + "data").c_str(), 0),
          "a start with an unusable storage file");
    Check(!TestSupport::Exists(storage), "the unusable storage file is deleted");
    Check(Cwd() == saved, "the working directory is restored");
    // The data path is the load folder.
    char key[StreamingLimits::PathSize];
    Streaming::NormalizePath((folder + "data\\here.bin").c_str(), key);
    Check(FileManifest::FindEntry(key) != nullptr, "entries resolve against the data path");
    Check(InitializeStreaming("http://127.0.0.1:1/none", nullptr, nullptr, nullptr, 0), "a second start is true");
    char name[StreamingLimits::PathSize];
    Check(Storage::BuildName("C:\\a.bin", "part", name) && std::string(name) == "C:\\a.bin.inst.part",
          "the instance name is in the .part name");
    Storage::RaiseInstanceCounter();
    Storage::RaiseInstanceCounter();
    Check(Storage::BuildName("C:\\a.bin", "part", name) && std::string(name) == "C:\\a.bin.inst.2.part",
          "the counter follows the instance name");
    std::string longPath = "C:\\" + std::string(250, 'x');
    Check(!Storage::BuildName(longPath.c_str(), "part", name), "a name cut short is refused");
    // Both threads waiting: the wake event wakes one, the other sees the
    // stop flag when its waits time out.
    long alive = 0, busy = 1;
    Check(TestSupport::WaitUntil([&] {
              Streaming::GetThreadMasks(&alive, &busy);
              return alive == 3 && busy == 0;
          }),
          "both threads waiting");
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        Streaming::StopBackgroundDownload();
        stopped = true;
    });
    if (!TestSupport::WaitUntil([&] { return stopped.load(); })) {
        Check(false, "the stop ends");
        ExitProcess(1);
    }
    stopper.join();
    Streaming::StopBackgroundDownload();
    Check(!Streaming::IsRunning(), "stopped");
    Streaming::GetThreadMasks(&alive, &busy);
    Check(alive == 0 && busy == 0, "no thread left");
    ShutdownStreaming();
    std::exit(0);
}

// With an http manifest the working directory stays where it was: its
// entries resolve there.
void HttpManifestChild()
{
    std::string folder = ChildFolder("httpstart");
    TestSupport::WriteBytes(TestSupport::DataPath("www\\m2.txt"), "rel.bin;5;t;0\n");
    File::SetWorkingDirectory(folder.c_str());
    Check(InitializeStreaming((Base("lighttpd") + "/m2.txt").c_str(), nullptr, nullptr, nullptr, 0), "start");
    char key[StreamingLimits::PathSize];
    Streaming::NormalizePath((folder + "rel.bin").c_str(), key);
    Check(FileManifest::FindEntry(key) != nullptr, "the entry resolves against the working directory");
    std::exit(0);
}

// Flush, Flush, Close; opens racing the last close; reads racing on one
// chunk; a hundred stops and starts.
void LifecycleChild()
{
    std::string folder = ChildFolder("lifecycle");
    std::string manifest = "src.bin;" + std::to_string(SourceSize) + ";t;0\n";
    TestSupport::WriteBytes(folder + "m.txt", manifest);
    TestSupport::WriteBytes(folder + "s.txt", "src.bin;" + Base("lighttpd") + "/plain/\n");
    TestSupport::WriteBytes(folder + "m.txt", "sourcemanifest=s.txt\n" + manifest);
    Check(InitializeStreaming((folder + "m.txt").c_str(), nullptr, nullptr, nullptr, 0), "start");
    std::string path = folder + "src.bin";
    FileHandle* file = nullptr;
    Check(File::Open(path.c_str(), FileOpen::Read, &file), "open");
    Bytes out(100);
    uint32_t count = 100;
    Check(File::ReadAt(file, out.data(), &count, 0) && out == Slice(Source(), 0, 100), "read");
    Check(File::Flush(file) && File::Flush(file) && File::Close(file), "flush, flush, close");
    std::atomic<int> failures{0};
    auto worker = [&](int seed) {
        for (int i = 0; i < 150; ++i) {
            FileHandle* handle = nullptr;
            if (!File::Open(path.c_str(), FileOpen::Read, &handle)) {
                ++failures;
                continue;
            }
            Bytes bytes(64);
            uint32_t n = 64;
            int64_t at = int64_t((i * 7919 + seed * 104729) % (SourceSize - 64));
            if (!File::ReadAt(handle, bytes.data(), &n, at) || bytes != Slice(Source(), size_t(at), 64))
                ++failures;
            if (i % 3 == 0)
                File::Flush(handle);
            File::Close(handle);
        }
    };
    std::thread a(worker, 1), b(worker, 2), c(worker, 3);
    a.join();
    b.join();
    c.join();
    Check(failures == 0, "opens, reads and closes from three threads");
    Check(!TestSupport::Exists(folder + "src.bin.1.part"), "the .part file keeps its name");
    // Stop and start again and again, each stop right after its start.
    for (int i = 0; i < 100; ++i) {
        Streaming::StopBackgroundDownload();
        if (!InitializeStreaming(nullptr, nullptr, nullptr, nullptr, 0)) {
            Check(false, "a restart");
            break;
        }
    }
    Streaming::StopBackgroundDownload();
    ShutdownStreaming();
    std::exit(0);
}

// The shared storage file: the first run records the chunks in it, the
// second run finds them there and reads them without a request.
void SharedStorageChild(bool second)
{
    std::string folder = ChildFolder("sharedstorage");
    std::string manifest = "sourcemanifest=s.txt\nsrc.bin;" + std::to_string(SourceSize) + ";t;0\n";
    std::string storage = folder + "storage.bin";
    if (!second) {
        TestSupport::WriteBytes(folder + "s.txt", "src.bin;" + Base("lighttpd") + "/plain/\n");
        TestSupport::WriteBytes(folder + "m.txt", manifest);
        TestSupport::WriteBytes(storage, std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8));
    }
    Check(InitializeStreaming((folder + "m.txt").c_str(), storage.c_str(), nullptr, nullptr, 1), "start");
    Check(Storage::IsSharedMode(), "shared mode");
    FileHandle* file = nullptr;
    Check(File::Open((folder + "src.bin").c_str(), FileOpen::Read, &file), "open");
    Bytes out(2 * Chunk);
    uint32_t count = 2 * Chunk;
    Check(File::ReadAt(file, out.data(), &count, 0) && out == Slice(Source(), 0, 2 * Chunk), "read");
    File::Close(file);
    ShutdownStreaming();
    Check(TestSupport::ReadBytes(storage).size() == 8 + 321 + 6 * 24, "the storage file holds the record");
    std::exit(0);
}

// A storage file of one record of three chunks, two of them stored in a
// ".part" file of two slots, with chunk 1's slot at the position given.
std::string StorageFile(const std::string& path, int64_t chunk1Position)
{
    auto put = [](std::string& out, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += char(value >> (8 * i));
    };
    std::string file;
    put(file, 2, 4);
    put(file, 1, 4);
    std::string record(260, '\0');
    record.replace(0, path.size(), path);
    record += std::string("t") + std::string(31, '\0');
    put(record, 0, 4);            // flags
    put(record, 0, 1);            // closed
    put(record, 3 * Chunk, 8);    // size
    put(record, 2 * Chunk, 8);    // part length
    put(record, Chunk, 4);
    put(record, 3, 4);
    int64_t positions[3] = {0, chunk1Position, 0};
    for (int i = 0; i < 3; ++i) {
        put(record, i < 2 ? 3 : 0, 4);
        put(record, uint64_t(i) * Chunk, 8);
        put(record, uint64_t(positions[i]), 8);
        put(record, Chunk, 4);
    }
    return file + record;
}

// A storage file whose stored positions are not distinct slots of the
// ".part" file does not load: no chunk is served from the wrong bytes.
void SharedSlotsChild(int64_t chunk1Position, bool loads)
{
    std::string folder = ChildFolder(("sharedslots" + std::to_string(chunk1Position)).c_str());
    std::string storage = folder + "storage.bin";
    TestSupport::WriteBytes(storage, StorageFile(folder + "a.bin", chunk1Position));
    TestSupport::WriteBytes(folder + "a.bin.part", std::string(2 * Chunk, 'p'));
    TestSupport::WriteBytes(folder + "m.txt", "a.bin;" + std::to_string(3 * Chunk) + ";t;0\n");
    bool started = InitializeStreaming((folder + "m.txt").c_str(), storage.c_str(), nullptr, nullptr, 1);
    Check(started == loads, "the storage file loads as its slots say");
    Check(loads || ChainHas("Storage::Initialize - Bad existing storage file"), "the refusal names the file");
    if (started)
        ShutdownStreaming();
    std::exit(0);
}

struct Children {
    Children()
    {
        for (int64_t position : {int64_t(Chunk), int64_t(0), int64_t(100), int64_t(2 * Chunk), int64_t(-Chunk)})
            if (TestSupport::IsChild(("stream-slots-" + std::to_string(position)).c_str()))
                SharedSlotsChild(position, position == Chunk);
        if (TestSupport::IsChild("stream-startup"))
            StartupChild();
        if (TestSupport::IsChild("stream-http"))
            HttpManifestChild();
        if (TestSupport::IsChild("stream-lifecycle"))
            LifecycleChild();
        if (TestSupport::IsChild("stream-shared-1"))
            SharedStorageChild(false);
        if (TestSupport::IsChild("stream-shared-2"))
            SharedStorageChild(true);
    }
} g_children;

void ExpectClean(const char* part)
{
    TestSupport::ScratchRoot();  // made here, so every child shares it
    TestSupport::ChildOutcome outcome = TestSupport::RunChild(part);
    ASSERT_TRUE(outcome.started) << part;
    EXPECT_EQ(outcome.exitCode, 0u) << part;
    EXPECT_EQ(outcome.errorText.find("failed:"), std::string::npos) << part << "\n" << outcome.errorText;
}

TEST(StreamingStartup, FailuresOfEachStepAndRestarts) { ExpectClean("stream-startup"); }

TEST(StreamingStartup, HttpManifestKeepsTheWorkingDirectory) { ExpectClean("stream-http"); }

TEST(StreamingStartup, SecondStartChangesNothing)
{
    FileLayer* layer = FileStack::FindStreamingLayer();
    ASSERT_NE(layer, nullptr);
    EXPECT_TRUE(InitializeStreaming("http://127.0.0.1:1/none", nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(FileStack::FindStreamingLayer(), layer);
    EXPECT_EQ(FileStack::Top(), layer);  // nothing pushed on top of it
}

TEST(StreamingStartup, LifecycleUnderHeapChecks)
{
    TestSupport::ScratchRoot();
    SetEnvironmentVariableA("WINEDEBUG", "warn+heap");
    TestSupport::ChildOutcome outcome = TestSupport::RunChild("stream-lifecycle");
    SetEnvironmentVariableA("WINEDEBUG", nullptr);
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exitCode, 0u);
    EXPECT_EQ(outcome.errorText.find("failed:"), std::string::npos) << outcome.errorText;
    EXPECT_EQ(outcome.errorText.find("heap"), std::string::npos) << outcome.errorText;
}

TEST(StreamingStartup, SharedStorageSlotsMustBeDistinctSlotsOfThePartFile)
{
    // Chunk 0's slot again, inside a slot, past the part length, before it.
    for (int64_t position : {int64_t(Chunk), int64_t(0), int64_t(100), int64_t(2 * Chunk), int64_t(-Chunk)})
        ExpectClean(("stream-slots-" + std::to_string(position)).c_str());
}

TEST(StreamingStartup, SharedStorageFileKeepsChunksAcrossRuns)
{
    ExpectClean("stream-shared-1");
    ServerLog log("access.log");
    ExpectClean("stream-shared-2");
    EXPECT_TRUE(log.NewLines().empty());
    // The records are in the file: header, one record, its six entries.
    EXPECT_EQ(TestSupport::LinuxFileSize(TestSupport::ScratchRoot() + "sharedstorage\\storage.bin"), 8 + 321 + 6 * 24);
}

}  // namespace
