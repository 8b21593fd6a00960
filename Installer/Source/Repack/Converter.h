// The transformation of one repack operation: it reads the named inputs
// from the archive channels or from the disk into the repack buffers,
// transforms them, and writes one output through the current target. Read,
// decoding and patching failures are retried (see Repack.h); write
// failures are not.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "App/InstallerState.h"
#include "InstallResult.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {

class FileOperation;
class InstallerFile;
class IOUnit;
class RepackBuffer;
class RepackTarget;
class ZVKFile;

// One of the run state's two archive stacks, the top entry last.
using ChannelStack = std::vector<ArchiveStackEntry>;

class Converter {
public:
    Converter() = default;
    virtual ~Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // size is the declared size (0xFFFFFFFF when none was given).
    virtual InstallResult Repack(RepackTarget& target, const std::string& input0, const ChannelStack& stack0,
                                 const std::string& input1, const ChannelStack& stack1, const std::string& to,
                                 const std::string& options, uint32_t size, bool approximate) = 0;
    // Output bytes and progress weight per declared input byte.
    virtual double GetSizeFactor() { return 1.0; }
    virtual double GetWorkFactor() { return 1.0; }
    virtual bool AcceptsInputCount(int count) { return count == 1; }

    // The whole input into the buffer (and, from an archive, its stored CRC
    // when asked). Inputs of 4 GiB or more are refused.
    static InstallResult Load(const std::string& name, const ChannelStack& stack, RepackBuffer& buffer,
                              uint32_t* storedCRC);
    // The ERROR of a failed read: of the disk file when it is open, else of
    // the archived file.
    static InstallResult ReportReadError(const ZVKFile* archived, const InstallerFile* disk);
};

// Opens one input. With archives on the stack: the base folder + name in
// each archive from the top down, the first that has it winning; the last
// failure when none does (the disk is then not tried); a lost entry met on
// the way fails the search with its error. With an empty stack: the disk
// file at the source folder + base folder + name, where it lies at the
// start of the pass. The wrappers stay open until the caller destroys them;
// the unit and the CRC are the caller's to ask for (may be null).
InstallResult OpenConverterInput(const std::string& name, const ChannelStack& stack, ZVKFile& archived,
                                 InstallerFile* disk, IOUnit** unit, std::string* path, uint32_t* storedCRC);
// The buffer as one output: Open, one Write when not empty, then Close, or
// Abort when anything went worse than MESSAGE.
InstallResult WriteConverterOutput(RepackTarget& target, const RepackBuffer& buffer, const std::string& to,
                                   const std::string& sourceName, const std::string& options);

// ---- Work ahead and behind --------------------------------------------------------------
// A run of patch conversions, one after another in the operation list,
// shares one queue of tasks on pool workers (GetRepackQueue): while one
// conversion applies its patch, the patches and sources of the next ones
// load (at most 64 MiB of them: a larger input is its conversion's to
// load), and the outputs before it that a target takes whole
// (RepackTarget::Put) are compressed and summed, then written in order.
// Only inputs in real archives are loaded ahead (a disk input's path is the
// conflict manager's, which the install worker may be changing), and a
// load ahead writes no message and no archive error code, which the
// install worker may be reading for a failure of its own: a load that
// fails is dropped, and the conversion loads as it would have, on its own
// thread.

// Patch conversions after the current one whose inputs load ahead, at most:
// enough that the next one's are there when it starts, while the workers
// also make the outputs behind.
constexpr size_t ConversionsAhead = 8;

// A patch conversion the operation list runs after the current one.
struct UpcomingConversion {
    const Converter* converter;
    const std::string* patch;
    const ChannelStack* patchStack;
    const std::string* source;
    const ChannelStack* sourceStack;
};

// The queue of the phase, opened on first use with a worker for each
// processor the process may run on but the install worker's; null when it
// cannot be had (the work is then done in place). On the install worker.
ThreadPool::Queue* GetRepackQueue();
// Named by Repack::Execute before each conversion: the converter about to
// run and the patch conversions that run right after it (at most
// ConversionsAhead of them). Loads made for any other conversion are given
// back.
void BeginConversion(const Converter* current, const std::vector<UpcomingConversion>& upcoming);
// Called by the conversion once its own inputs are in hand: the inputs of
// those named after it start loading, where they are not loading already.
void StartLoadsAhead();
// Waits for the loads ahead and gives back what they loaded: before the
// archives they read are closed or reopened.
void DropLoadsAhead();
// DropLoadsAhead, then closes the queue: once the target's outputs are
// written (InstallerState::CloseAll).
void CloseRepackQueue();

// "raw", and a repack without a type: input 0 copied, in 512 KB chunks from
// 4 MB on when the target takes chunks.
class PassthroughConverter : public Converter {
public:
    InstallResult Repack(RepackTarget& target, const std::string& input0, const ChannelStack& stack0,
                         const std::string& input1, const ChannelStack& stack1, const std::string& to,
                         const std::string& options, uint32_t size, bool approximate) override;
};

// "emptyfile": an output of no bytes.
class EmptyFileConverter : public Converter {
public:
    InstallResult Repack(RepackTarget& target, const std::string& input0, const ChannelStack& stack0,
                         const std::string& input1, const ChannelStack& stack1, const std::string& to,
                         const std::string& options, uint32_t size, bool approximate) override;
    bool AcceptsInputCount(int count) override { return count == 0; }
};

// "zvkcopy": input 0 copied from its archive into the target archive, its
// stored bytes unchanged where the archive library allows.
class ZorvakCopyConverter : public Converter {
public:
    InstallResult Repack(RepackTarget& target, const std::string& input0, const ChannelStack& stack0,
                         const std::string& input1, const ChannelStack& stack1, const std::string& to,
                         const std::string& options, uint32_t size, bool approximate) override;
    double GetWorkFactor() override { return 0.2; }
};

// "deletemarker": a delete marker named to in the target archive.
class DeleteMarkerConverter : public Converter {
public:
    InstallResult Repack(RepackTarget& target, const std::string& input0, const ChannelStack& stack0,
                         const std::string& input1, const ChannelStack& stack1, const std::string& to,
                         const std::string& options, uint32_t size, bool approximate) override;
    bool AcceptsInputCount(int count) override { return count == 0; }
};

// "ogg": input 0, Ogg Vorbis, decoded to a WAVE image.
class OggConverter : public Converter {
public:
    InstallResult Repack(RepackTarget& target, const std::string& input0, const ChannelStack& stack0,
                         const std::string& input1, const ChannelStack& stack1, const std::string& to,
                         const std::string& options, uint32_t size, bool approximate) override;
    double GetSizeFactor() override { return 12.0; }
    double GetWorkFactor() override { return 18.0; }
};

// "patch": input 1, a PTC patch, applied to input 0.
class PatchConverter : public Converter {
public:
    InstallResult Repack(RepackTarget& target, const std::string& input0, const ChannelStack& stack0,
                         const std::string& input1, const ChannelStack& stack1, const std::string& to,
                         const std::string& options, uint32_t size, bool approximate) override;
    double GetWorkFactor() override { return 1.5; }
    bool AcceptsInputCount(int count) override { return count == 2; }
};

// "copypatch": input 0, a PTC patch that needs no source, applied.
class CopyPatchConverter : public Converter {
public:
    InstallResult Repack(RepackTarget& target, const std::string& input0, const ChannelStack& stack0,
                         const std::string& input1, const ChannelStack& stack1, const std::string& to,
                         const std::string& options, uint32_t size, bool approximate) override;
};

}  // namespace Vardmoor
