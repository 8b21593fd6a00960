// The three places outputs go: files under the current target folder, the
// data fork of such files (a trailer may carry Finder facts), and the
// entries of one container archive. File and fork outputs are written at
// the conflict manager's working names of the current pass; the archive
// target opens its container at its working name in the Execute phase.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Repack/InstallerFile.h"
#include "Repack/RepackTarget.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {

// The options text: key/value pairs separated by '/', read until a pair
// whose key or value is empty.
using TargetOption = std::function<void(const std::string& key, const std::string& value)>;
void ForEachTargetOption(const std::string& options, const TargetOption& option);

// The file type and creator of a type_and_creator value: two four-character
// codes, the first character in the top byte; false unless exactly 8
// characters.
bool ParseTypeAndCreator(const std::string& value, uint32_t* type, uint32_t* creator);

class FileTarget : public RepackTarget {
public:
    // The options are not used.
    static FileTarget* Create(const ConflictResolution& conflict, const UninstallInfo* uninstall,
                              const std::string& options);

    bool CanWriteInChunks() override { return true; }
    InstallResult RegisterDestination(const std::string& name) override;
    InstallResult RegisterContainer() override { return InstallResult(); }
    // Waits while the file that the output replaces is a running program.
    InstallResult Prepare(const std::string& name) override;
    // Opens the output's working file (created empty before the worker
    // started); it is never truncated, so a second output of the pass
    // overwrites the first in place. An output the pass has no working file
    // for (never registered, or given up) is refused: it would be written
    // over the real file.
    InstallResult Open(const std::string& name, const std::string& sourceName, uint32_t length,
                       const std::string& options) override;
    InstallResult Write(const void* bytes, uint32_t length) override;
    InstallResult Close() override;
    InstallResult Abort() override;
    InstallResult Postflight(const std::string&) override { return InstallResult(); }
    InstallResult ReleaseTarget() override;
    double GetWorkFactor() override { return 1.0; }
    double GetSizeFactor() override { return 1.0; }
    // Gives the file back to the conflict manager, unless the conversion
    // never opened it and an earlier output of the pass completed it.
    InstallResult Withdraw(const std::string& name, bool opened) override;

protected:
    using RepackTarget::RepackTarget;
    // The target folder of the run state followed by the name, or the
    // refusal of a name that leaves it.
    static InstallResult PathOf(const std::string& name, std::string* path);
    // The steps both file targets open with: the working path, the status
    // text, the refusal of an output without a working file. With taken,
    // the placeholder kept open for it becomes file_ where there is one,
    // and *taken says so.
    InstallResult BeginOutput(const std::string& name, std::string* working, bool* taken);
    // The working file by its path (no placeholder kept open for it): under
    // a folder users may change, so through the checked path below the
    // output's location folder, never into a link swapped in since the
    // placeholder was made.
    InstallResult OpenWorking(const std::string& working);
    // Counts the bytes, closes, and records a completed output.
    InstallResult FinishOutput(uint32_t bytes);

    InstallerFile file_;
    uint32_t writeOffset_ = 0;
    std::string outputPath_;  // of the output being written
};

class ForkTarget : public FileTarget {
public:
    static ForkTarget* Create(const ConflictResolution& conflict, const UninstallInfo* uninstall,
                              const std::string& options);

    bool CanWriteInChunks() override { return false; }
    InstallResult Prepare(const std::string&) override { return InstallResult(); }
    // The fork is named by the source's file part: "DF." the data fork,
    // "RF." the resource fork (which this platform does not have).
    InstallResult Open(const std::string& name, const std::string& sourceName, uint32_t length,
                       const std::string& options) override;
    // The whole output at offset 0; a data-fork trailer is read on the way.
    InstallResult Write(const void* bytes, uint32_t length) override;
    InstallResult Close() override;

private:
    using FileTarget::FileTarget;
    uint32_t declaredLength_ = 0;
};

class ZVKTarget : public RepackTarget {
public:
    static ZVKTarget* Create(const std::string& containerPath, const ConflictResolution& conflict,
                             const UninstallInfo* uninstall, const std::string& options);

    bool CanWriteInChunks() override { return true; }
    InstallResult RegisterDestination(const std::string&) override { return InstallResult(); }
    InstallResult RegisterContainer() override;
    InstallResult Prepare(const std::string&) override { return InstallResult(); }
    // Names the entry; the first Write creates it. A delete_marker option
    // writes a marker first, which the entry's bytes replace.
    InstallResult Open(const std::string& name, const std::string& sourceName, uint32_t length,
                       const std::string& options) override;
    InstallResult Write(const void* bytes, uint32_t length) override;
    InstallResult Close() override;
    InstallResult Abort() override;
    // The entry's stored form is made by tasks of the repack queue while
    // the next conversions run; the entries go into the archive in order,
    // once made, at the latest when too many bytes or outputs wait.
    InstallResult Put(const std::string& name, const std::string& sourceName, RepackBuffer* output,
                      const std::string& options) override;
    InstallResult Settle() override;
    InstallResult Postflight(const std::string&) override { return InstallResult(); }
    // Flushes and closes the container and counts its growth.
    InstallResult ReleaseTarget() override;
    double GetWorkFactor() override { return 6.0; }
    double GetSizeFactor() override { return compressionRatio_; }
    InstallResult DoZVKCopy(ZVKFile& file, const std::string& name) override;
    // Opens the container at its working path on first use.
    InstallResult GetZVKArchive(ArchiveHandle* archive) override;
    // The Execute phase's target: its release makes the archive, empty, when
    // nothing asked for it, so that the container's name never holds a file
    // that is no archive.
    void MakeWhenReleased() { makeWhenReleased_ = true; }

    // For tests.
    float GetCompressionRatio() const { return compressionRatio_; }
    bool IsCompressionDisabled() const { return compressionDisabled_; }
    uint32_t GetFileType() const { return fileType_; }
    uint32_t GetCreator() const { return creator_; }

private:
    ZVKTarget(const std::string& containerPath, const ConflictResolution& conflict, const UninstallInfo* uninstall)
        : RepackTarget(conflict, uninstall), containerPath_(containerPath)
    {
    }
    // A block a stored form is made in.
    struct Room {
        uint8_t* data = nullptr;
        uint32_t capacity = 0;
    };
    // An output put and not yet in the archive, and the tasks that make its
    // stored form, one a part.
    struct Pending {
        struct Part {
            TFileStoredForm* form;
            uint32_t number;
            ThreadPool::Task task;
        };
        static void Make(void* part);

        std::string name;
        RepackBuffer* output = nullptr;
        Room room;  // where its form is made
        TFileStoredForm* form = nullptr;
        std::vector<Part> parts;
    };
    std::string EntryText(const std::string& name) const;
    // GetZVKArchive without settling first.
    InstallResult OpenArchive(ArchiveHandle* archive);
    // The flags an entry of the name is created with.
    static uint32_t EntryFlags(const std::string& name);
    // Adds the oldest pending outputs whose forms are made, and all of them
    // with all.
    InstallResult AddPending(bool all);
    InstallResult Add(Pending& pending);
    // A room of at least size bytes, from those given back when one is
    // large enough; false when it cannot be had.
    bool TakeRoom(uint32_t size, Room* room);
    void GiveRoom(Room room);
    InstallResult FlushIfNeeded();
    // The archive file's growth since it was last counted goes into the
    // installed bytes.
    InstallResult CountArchiveSize(IOUnit* unit);

    ArchiveHandle archive_ = nullptr;
    std::string containerPath_;
    uint64_t archiveSize_ = 0;
    IOUnit* entryUnit_ = nullptr;
    std::string entryName_;
    bool deleteMarker_ = false;  // the output asked for a delete marker
    uint32_t creationFlags_ = 0;
    uint32_t declaredSize_ = 0;
    uint32_t written_ = 0;
    uint32_t flushMark_ = 0;
    float compressionRatio_ = 0.5f;
    uint32_t fileType_ = 0;
    uint32_t creator_ = 0;
    bool compressionDisabled_ = false;
    bool makeWhenReleased_ = false;
    std::deque<std::unique_ptr<Pending>> pending_;
    uint64_t pendingBytes_ = 0;
    // Given back, kept until the release: a block made and freed for every
    // output past 128 KiB cost Wine a mapping of its own.
    std::vector<Room> rooms_;
};

}  // namespace Vardmoor

