// Where the outputs of repack operations go: a file, a fork or a ZVK archive.
// A repack_into element creates one target per phase and makes it the run
// state's current target; the repack operations inside it register, prepare,
// write and finish their outputs through it; the closing repack_into
// releases it. One output is Open, zero or more Write, then Close or Abort.
#pragma once
#include <cstdint>
#include <string>

#include "ConflictResolution.h"
#include "InstallResult.h"
#include "UninstallInfo.h"
#include "Packages/Zorvak/TFile.h"

namespace Vardmoor {

class RepackBuffer;
class ZVKFile;

class RepackTarget {
public:
    RepackTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
        : conflict(conflict), uninstall(uninstall) {}
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;

    // Whether one output may be written by several Write calls.
    virtual bool CanWriteInChunks() = 0;
    virtual InstallResult RegisterDestination(const std::string& name) = 0;  // ConflictCheck
    virtual InstallResult RegisterContainer() = 0;                           // ConflictCheck of repack_into
    virtual InstallResult Prepare(const std::string& name) = 0;              // Preflight
    virtual InstallResult Open(const std::string& name, const std::string& sourceName, uint32_t length,
                               const std::string& options) = 0;
    virtual InstallResult Write(const void* bytes, uint32_t length) = 0;
    virtual InstallResult Close() = 0;
    virtual InstallResult Abort() = 0;
    // A whole output, made in a buffer taken with TakeRepackBuffer, handed
    // over with the buffer. The base writes it at once (Open, one Write,
    // Close or Abort) and gives the buffer back. A target that writes it
    // later keeps the buffer until then, and writes the outputs in the order
    // of the calls; the result of an output written later is merged into the
    // result of the call that writes it: a later Put, Settle or ReleaseTarget
    // (and the archive target's Open, DoZVKCopy and GetZVKArchive).
    virtual InstallResult Put(const std::string& name, const std::string& sourceName, RepackBuffer* output,
                              const std::string& options);
    // Writes every output put and not yet written: their worst result.
    virtual InstallResult Settle() { return InstallResult(); }
    virtual InstallResult Postflight(const std::string& name) = 0;
    // Finishes the target and destroys it: the object is gone afterwards.
    virtual InstallResult ReleaseTarget() = 0;
    virtual double GetWorkFactor() = 0;
    virtual double GetSizeFactor() = 0;
    // Only the archive target has these: ERROR "Current target is not an ZVK
    // archive. (RepackTarget::DoZVKCopy)" (and GetZVKArchive).
    virtual InstallResult DoZVKCopy(ZVKFile& file, const std::string& name);
    virtual InstallResult GetZVKArchive(ArchiveHandle* archive);
    // A conversion into the name failed: the output is given up so that the
    // pass leaves the path as it found it. opened tells whether the
    // conversion opened its output. SUCCESS when done or nothing was to be
    // done (the base: nothing), WARNING when done with something left
    // behind, CANCEL when the output cannot be given up and the run must
    // roll back.
    virtual InstallResult Withdraw(const std::string& name, bool opened);
    virtual ~RepackTarget() = default;

    ConflictResolution conflict;       // for outputs that replace existing files
    const UninstallInfo* uninstall;    // the creating operation's; it outlives the target
    uint32_t outputsOpened = 0;        // successful Opens, counted by each target
};

}  // namespace Vardmoor
