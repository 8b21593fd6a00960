// The repack element: one output, named by its to, made from up to two
// named inputs by a converter and written through the current repack
// target; and the retry policy the converters follow when reading an input
// fails.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "FileOperation.h"
#include "Packages/Zorvak/TFile.h"
#include "Repack/Converter.h"

namespace Vardmoor {

class Repack : public FileOperation {
public:
    static constexpr uint32_t NoSize = 0xFFFFFFFF;

    static void Create(InstallResult* result, FileOperation** operation, const char** attributes);
    InstallResult SetType(const char* text);
    // "1024?" is 1024 and approximate; the number is read as far as it goes.
    InstallResult SetSize(const char* text);

    InstallResult Validate() override;
    InstallResult ComputeCost() override;
    InstallResult ConflictCheck() override;
    InstallResult Preflight() override;
    // The conversion; one that ends at ERROR or worse gives its output up
    // (RepackTarget::Withdraw), so a failure inside nonfatal leaves the path
    // as it was.
    InstallResult Execute() override;
    InstallResult Postflight() override;

    int32_t input0Channel = 0;
    int32_t input1Channel = 1;
    std::string input0;
    std::string input1;
    std::string to;
    std::string options;
    std::unique_ptr<Converter> converter;
    uint32_t size = NoSize;
    bool approximate = false;

private:
    // The converter of a type keyword (a handler of the type table; the
    // keyword itself is not read).
    template <class T>
    InstallResult SetConverterTo(const char*);
};

// ---- Retries -----------------------------------------------------------------------------
// One conversion's attempts.
struct RepackRetry {
    int attempts = 0;
    uint32_t startTime = 0;  // seconds of the tick clock at the second attempt
};

// Whether the converter makes another attempt; the first always runs. Before
// the second every channel archive is reopened through an aligned cache and
// the install log gets "Error encountered. Retrying: %s" with the last
// failure; later attempts run while 60 s have not passed since the second
// began, at most 49 attempts in all, and none after a cancel.
bool ShouldRetry(RepackRetry& retry, const InstallResult& last);
// Reopens every real archive of both channel stacks, bottom to top, in its
// place: as its archive element opened it when the entry knows it (path,
// priority, signature check, view), else by its name and priority. Flag
// 0x40 reads through an aligned cache. Folder archives stay as they are. A
// file that vanished is never created. An entry that fails is lost (see
// ArchiveStackEntry); false when any failed.
bool ReopenChannelArchives(uint32_t flags);
// After a conversion that got to a second attempt: the plain reopening.
void RestoreChannelArchives(const RepackRetry& retry);
// The archive at the path anew through a file unit that must exist (0x40:
// with an aligned cache): what every reopening starts with; with a base,
// through the checked open from it (File::OpenToReadWithoutLinks). ERROR
// "{Error%dOpening%s}" when it fails.
InstallResult ReopenArchiveFile(const std::string& path, int32_t priority, bool cached, ArchiveHandle* archive,
                                const std::string& base = std::string());
// Test seam: the seconds clock of the retries (null: the tick clock).
void SetRepackRetryClock(uint64_t (*seconds)());

}  // namespace Vardmoor
