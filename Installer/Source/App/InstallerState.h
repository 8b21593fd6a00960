// The one run state that the operations of an install share while the
// operation list runs its phases: the archives of the two input channels,
// the current repack target, the disc in use, the folders the script opened,
// the destination, the depth of open nonfatal blocks, the conflict manager's
// pass, the bytes written, and values that operations hand to later ones.
// No lock: the user-interface thread resets it before the worker starts, and
// during the run only the install worker touches it.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "InstallResult.h"
#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

class RepackTarget;

struct DiscInfo {
    std::string title;      // volume label
    std::string checkFile;  // a file the disc must hold
    std::string name;       // shown to the user
};

// What pushed an archive entry (the archive element), asked to open it
// again as it first opened it when a repack retries its reads.
class ArchiveOrigin {
public:
    // The archive anew at the priority (through an aligned cache when
    // cached), its signature checked as at the first open and narrowed to
    // the same view; an ERROR when any step fails.
    virtual InstallResult Reopen(bool cached, int32_t priority, ArchiveHandle* archive) const = 0;

protected:
    ~ArchiveOrigin() = default;
};

struct ArchiveStackEntry {
    ArchiveHandle archive = nullptr;  // null for an optional archive that did not open
    int32_t sequence = 0;
    const ArchiveOrigin* origin = nullptr;  // null: reopened by the archive's own name
    // Its reopening failed: a lookup that reaches the entry fails with the
    // reopening's error instead of going on to older archives.
    bool lost = false;
    InstallResult lostResult;
};

class InstallerState {
public:
    static constexpr int32_t FirstSequence = 6000;

    InstallerState();
    // Reset.
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // Channel 0 or 1 (not checked).
    const std::vector<ArchiveStackEntry>& GetArchiveStack(int channel) const { return stacks_[channel]; }
    // For the repack retries, which reopen the archives in their places.
    std::vector<ArchiveStackEntry>& GetArchiveStack(int channel) { return stacks_[channel]; }
    // Appends the archive (or null, so that the matching pop stays balanced)
    // with the current sequence counter and what opened it.
    void PushArchive(int channel, ArchiveHandle archive, const ArchiveOrigin* origin = nullptr);
    // Removes the one of the two top entries with the greater sequence
    // number (a number of 0 or less counts as 0; stack 0 on a tie) and closes
    // its archive. ERROR "Archive stack is
    // unbalanced. (InstallerState::PopArchive)" when both are empty;
    // "{Error%dClosing%s}" when the close fails (the entry is gone all the same).
    InstallResult PopArchive();

    void SetRepackTarget(RepackTarget* target) { repackTarget_ = target; }
    RepackTarget* GetRepackTarget() const { return repackTarget_; }
    // Releases the current target (its ReleaseTarget result) and clears it;
    // SUCCESS when there is none.
    InstallResult CloseRepackTarget();

    const DiscInfo& GetCurrentDisc() const { return currentDisc_; }
    void SetCurrentDisc(const DiscInfo& disc) { currentDisc_ = disc; }
    void ClearCurrentDisc() { currentDisc_ = DiscInfo(); }

    void EnterNonfatalBlock() { ++nonfatalDepth_; }
    // Not checked against going below 0.
    void LeaveNonfatalBlock() { --nonfatalDepth_; }
    bool IsInNonfatalBlock() const { return nonfatalDepth_ != 0; }
    int32_t GetNonfatalDepth() const { return nonfatalDepth_; }

    // Gives back the inputs loaded ahead for a conversion that did not run
    // (DropLoadsAhead), pops every archive, releases the repack target and
    // closes the repack queue (CloseRepackQueue),
    // empties the disc and the source, base and target folders, and sets the
    // sequence counter back to 6000 and the pass to 0. Run after every phase.
    void CloseAll();
    // CloseAll, then empties the destination, the uninstall folder, the
    // uninstall lines and the completed outputs, sets the option bits to 1
    // and the nonfatal depth and the installed bytes to 0. Run at the start
    // of every run.
    void Reset();

    // Read and written directly by the operations.
    std::string destination;      // the install folder chosen for the run
    std::string uninstallFolder;  // the installed game's folder: target location "uninstall"
    std::string sourcePath;
    std::string basePath;
    std::string targetPath;
    int32_t optionBits = DesktopShortcuts;
    int32_t sequence = FirstSequence;  // OpenArchive adds 1 before each open
    int32_t pass = 0;                  // OpenPass adds 1
    uint64_t installedBytes = 0;       // each output rounded up to 4096
    std::vector<std::string> uninstallLines;  // queued in Validate for the uninstall record
    std::string gamesExplorerGuid;            // never cleared within a process

    static constexpr int32_t DesktopShortcuts = 1;  // option bit 0

private:
    std::vector<ArchiveStackEntry> stacks_[2];
    RepackTarget* repackTarget_ = nullptr;
    DiscInfo currentDisc_;
    int32_t nonfatalDepth_ = 0;
};

extern InstallerState g_installerState;

}  // namespace Vardmoor
