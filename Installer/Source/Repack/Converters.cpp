// The converters of the repack element and the helpers they share.
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>

#include "App/InstallProgress.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "App/InstallerUtilities.h"
#include "ConflictManager.h"
#include "InstallerStrings.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Repack/InstallerFile.h"
#include "Repack/OggVorbis.h"
#include "Repack/PTCPatch.h"
#include "Repack/Repack.h"
#include "Repack/RepackBuffer.h"
#include "Repack/RepackTarget.h"
#include "Repack/ZVKFile.h"
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {

namespace {
constexpr uint32_t ChunkSize = 0x80000;
constexpr uint32_t ChunkFrom = 0x400000;
constexpr uint64_t FourGB = 0x100000000ull;

std::string Shown(const std::string& path)
{
    return ToBackslashes(path);
}

void GiveBack(RepackBuffer& buffer)
{
    if (!buffer.IsInline())
        buffer.Release();
}

// A conversion gives the buffers' heap blocks back when it ends: the next
// one sizes its own anew all the same, and what this one held must not sit
// beside what the next holds.
struct BuffersGivenBack {
    BuffersGivenBack() = default;
    BuffersGivenBack(const BuffersGivenBack&) = delete;
    BuffersGivenBack& operator=(const BuffersGivenBack&) = delete;
    ~BuffersGivenBack()
    {
        GiveBack(RepackBufferA);
        GiveBack(RepackBufferB);
        GiveBack(RepackBufferC);
    }
};

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------

InstallResult OpenConverterInput(const std::string& name, const ChannelStack& stack, ZVKFile& archived,
                                 InstallerFile* disk, IOUnit** unit, std::string* path, uint32_t* storedCRC)
{
    const InstallerState& state = g_installerState;
    if (stack.empty()) {
        std::string full;
        InstallResult refused = FileOperation::ScriptPath("repack", state.sourcePath, state.basePath + name, &full);
        if (refused.IsFailure())
            return refused;
        const uint32_t pass = uint32_t(state.pass);
        *path = g_conflictManager.GetWorkingPathAtPassStart(pass, full);
        // From the location folder that holds it, through the checked open:
        // a folder on the way traded for a link leads to another's data,
        // which is never read.
        std::string base = g_conflictManager.GetLinkBase(pass, full);
        if (base.empty() && IsPathInFolder(*path, state.destination, true))
            base = state.destination;
        InstallResult r = disk->OpenToRead(*path, base);
        if (r.IsFailure() && !base.empty() && !File::IsReachedWithoutLinks(base.c_str(), path->c_str()))
            return InstallResult::MakeError(FormatLocalized(
                "\"%s\" is reached through a link, which the installer does not follow. (OpenConverterInput/link)",
                Shown(*path).c_str()));
        if (!r.IsFailure() && unit)
            *unit = disk->GetIOUnit();
        return r;
    }
    *path = state.basePath + name;
    // Only empty entries on the stack: no archive was there to hold it.
    InstallResult r = InstallResult::MakeError(
        FormatLocalized("{Error%dOpening%sInArchive%s} {ContactTechSupport} (OpenConverterInput)", 2,
                        Shown(*path).c_str(), "<any>"));
    for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
        if (entry->lost)
            return entry->lostResult;
        if (!entry->archive)
            continue;
        r = archived.OpenFromArchive(*path, entry->archive);
        if (!r.IsFailure()) {
            if (unit)
                *unit = archived.GetIOUnit();
            if (storedCRC)
                *storedCRC = archived.GetStoredCRC();
            return r;
        }
    }
    return r;
}

InstallResult Converter::ReportReadError(const ZVKFile* archived, const InstallerFile* disk)
{
    int code = int(Debug::GetErrorCode());
    if (disk && disk->IsOpen())
        return InstallResult::MakeError(
            FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (Converter::Load)", code,
                            disk->GetPathText().c_str(), GetPathRoot(disk->GetPathText()).c_str()));
    if (archived && archived->IsOpen()) {
        std::string archive = GetArchiveName(archived->GetArchive());
        return InstallResult::MakeError(
            FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (Converter::Load)", code,
                            Shown(archived->GetFileName()).c_str(), Shown(archive).c_str(),
                            GetPathRoot(archive).c_str()));
    }
    return InstallResult::MakeError(FormatLocalized(
        "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (Converter::Load)", code, "<unknown>", "<unknown>"));
}

namespace {
// One input open for a conversion, through the wrapper that holds it.
struct OpenedInput {
    // Opens it and reads its size; an input of 4 GiB or more is refused
    // (its offsets and lengths are 32-bit). The method tags the messages.
    InstallResult Open(const std::string& name, const ChannelStack& stack, uint32_t* storedCRC, const char* method)
    {
        InstallResult r = OpenConverterInput(name, stack, archived, &disk, &unit, &path, storedCRC);
        if (r.IsFailure())
            return r;
        uint64_t full = 0;
        if (!unit->GetSize(&full))
            return InstallResult::MakeError(FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (%s)", 0,
                                                            Shown(path).c_str(), method));
        if (full >= FourGB)
            return InstallResult::MakeError(
                FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (%s)", Shown(path).c_str(), method));
        size = uint32_t(full);
        return r;
    }
    InstallResult ReadError() const { return Converter::ReportReadError(&archived, &disk); }
    // Sizes the buffer for that many bytes of this input; an ERROR naming
    // the input when the block cannot be had.
    InstallResult Hold(RepackBuffer& buffer, uint32_t bytes, const char* method) const
    {
        buffer.Release();
        if (buffer.Resize(bytes))
            return InstallResult();
        return InstallResult::MakeError(
            FormatLocalized("There is not enough memory for %u bytes of \"%s\". {ContactTechSupport} (%s)", bytes,
                            Shown(path).c_str(), method));
    }

    ZVKFile archived;
    InstallerFile disk;
    IOUnit* unit = nullptr;
    std::string path;
    uint32_t size = 0;
};
}  // namespace

InstallResult Converter::Load(const std::string& name, const ChannelStack& stack, RepackBuffer& buffer,
                              uint32_t* storedCRC)
{
    OpenedInput input;
    InstallResult r = input.Open(name, stack, storedCRC, "Converter::Load");
    if (r.IsFailure())
        return r;
    InstallResult held = input.Hold(buffer, input.size, "Converter::Load");
    if (held.IsFailure())
        return held;
    if (input.size > 0 && !input.unit->Read(buffer.data, 0, input.size, nullptr))
        return input.ReadError();
    return r;
}

InstallResult WriteConverterOutput(RepackTarget& target, const RepackBuffer& buffer, const std::string& to,
                                   const std::string& sourceName, const std::string& options)
{
    InstallResult r = target.Open(to, sourceName, buffer.length, options);
    if (r.IsFailure())
        return r;
    if (buffer.length > 0)
        r.Merge(target.Write(buffer.data, buffer.length));
    r.Merge(r.severity > InstallResult::MESSAGE ? target.Abort() : target.Close());
    return r;
}

// ---- Work ahead and behind ----------------------------------------------------------------

namespace {
// What the loads ahead hold at most: the inputs of many small files, or of
// one large one. A load past it is left to its conversion, so that inputs
// loaded ahead never take the room the current conversion needs.
constexpr uint64_t BytesAhead = 64 << 20;

// The inputs of one coming conversion, loaded by a task of the queue.
struct LoadAhead {
    UpcomingConversion conversion;
    RepackBuffer* patch = nullptr;
    RepackBuffer* source = nullptr;
    uint32_t sourceCRC = 0;
    bool loaded = false;
    uint64_t held = 0;  // of BytesAhead
    ThreadPool::Task task = {};
};

struct WorkAhead {
    ThreadPool::Queue queue = {};
    bool open = false;
    // In the order their conversions run.
    std::deque<std::unique_ptr<LoadAhead>> loads;
    // What runs after the current conversion, and how much of it is loading.
    std::vector<UpcomingConversion> upcoming;
    size_t loading = 0;
    // What the loads ahead hold, taken by their tasks.
    std::atomic<uint64_t> held{0};
};
WorkAhead g_work;

// Takes bytes of BytesAhead for a load; false when they are not there.
bool Hold(uint64_t bytes, uint64_t* held)
{
    uint64_t before = g_work.held.fetch_add(bytes);
    if (before + bytes > BytesAhead) {
        g_work.held.fetch_sub(bytes);
        return false;
    }
    *held += bytes;
    return true;
}

// The input whole into the buffer, from the first archive of the stack,
// from the top, that lists it, and its stored CRC when asked: the same input
// that Converter::Load would read, read the same way. An archive that does
// not list the name is passed over without being asked to open it, which
// would set the last-error word. False on any failure, and at a lost entry,
// a folder archive or an empty stack, and for an input that does not fit
// what the loads ahead may hold (counted in *held).
bool LoadQuietly(const std::string& name, const ChannelStack& stack, RepackBuffer& buffer, uint32_t* storedCRC,
                 uint64_t* held)
{
    std::string path = g_installerState.basePath + name;
    for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
        if (entry->lost)
            return false;
        if (!entry->archive)
            continue;
        bool real = false;
        if (!TFileIsRealArchive(entry->archive, &real) || !real)
            return false;
        if (TFileLocateFile(entry->archive, path.c_str(), 0, nullptr) != TFileLocateResult::ArchiveFile)
            continue;
        IOUnit* unit = nullptr;
        if (!TFileOpenFileEx(entry->archive, path.c_str(), 0, &unit) || !unit)
            return false;
        uint64_t size = 0;
        bool ok = unit->GetSize(&size) && size < FourGB && Hold(size, held);
        if (ok) {
            buffer.Release();
            ok = buffer.Resize(uint32_t(size)) && (size == 0 || unit->Read(buffer.data, 0, uint32_t(size), nullptr));
        }
        if (ok && storedCRC)
            *storedCRC = unit->GetIdentifier() == IOZorvakUnit::Identifier ? static_cast<IOZorvakUnit*>(unit)->GetCRC()
                                                                            : 0;
        IOUnit::Release(unit);
        return ok;
    }
    return false;
}

// A task of the queue: what the conversion's first attempt loads, in its
// order.
void LoadAheadJob(void* argument)
{
    auto* load = static_cast<LoadAhead*>(argument);
    const UpcomingConversion& c = load->conversion;
    load->loaded = LoadQuietly(*c.patch, *c.patchStack, *load->patch, nullptr, &load->held) &&
                   (!PatchNeedsSource(load->patch->data, load->patch->length) ||
                    LoadQuietly(*c.source, *c.sourceStack, *load->source, &load->sourceCRC, &load->held));
}

void StartLoading(const UpcomingConversion& conversion)
{
    ThreadPool::Queue* queue = GetRepackQueue();
    if (!queue || conversion.patchStack->empty() || conversion.sourceStack->empty())
        return;
    auto load = std::make_unique<LoadAhead>();
    load->conversion = conversion;
    load->patch = TakeRepackBuffer();
    load->source = TakeRepackBuffer();
    ThreadPool::Push(queue, &load->task, LoadAheadJob, load.get());
    g_work.loads.push_back(std::move(load));
}

// Waits for the load; what it holds is no longer held ahead.
void Finish(LoadAhead& load)
{
    ThreadPool::Wait(&g_work.queue, &load.task);
    g_work.held.fetch_sub(load.held);
    load.held = 0;
}

// Waits for the load, then gives its buffers back.
void Drop(LoadAhead& load)
{
    Finish(load);
    GiveRepackBuffer(load.patch);
    GiveRepackBuffer(load.source);
    load.patch = load.source = nullptr;
}

// The inputs loaded ahead for this conversion, once: true, and the buffers
// are the caller's to give back.
bool TakeLoadsAhead(const Converter* converter, RepackBuffer** patch, RepackBuffer** source, uint32_t* sourceCRC)
{
    std::deque<std::unique_ptr<LoadAhead>>& loads = g_work.loads;
    if (loads.empty() || loads.front()->conversion.converter != converter)
        return false;
    std::unique_ptr<LoadAhead> load = std::move(loads.front());
    loads.pop_front();
    Finish(*load);
    if (!load->loaded) {
        Drop(*load);
        return false;
    }
    *patch = load->patch;
    *source = load->source;
    *sourceCRC = load->sourceCRC;
    return true;
}
}  // namespace

ThreadPool::Queue* GetRepackQueue()
{
    if (!g_work.open) {
        // The install worker applies the patches and helps with the tasks
        // while it waits: the other processors get a worker each, and a
        // single processor one all the same, to read while the other writes.
        int workers = std::max(1, int(ThreadPool::CountProcessors()) - 1);
        g_work.open = ThreadPool::Open(&g_work.queue, IOUnit::GetWorkerPool(), workers);
    }
    return g_work.open ? &g_work.queue : nullptr;
}

void BeginConversion(const Converter* current, const std::vector<UpcomingConversion>& upcoming)
{
    std::deque<std::unique_ptr<LoadAhead>>& loads = g_work.loads;
    // What is loading already, as long as it is what comes, in its order.
    size_t kept = !loads.empty() && loads.front()->conversion.converter == current ? 1 : 0;
    size_t next = 0;
    while (kept < loads.size() && next < upcoming.size() &&
           loads[kept]->conversion.converter == upcoming[next].converter) {
        ++kept;
        ++next;
    }
    while (loads.size() > kept) {
        Drop(*loads.back());
        loads.pop_back();
    }
    g_work.upcoming.assign(upcoming.begin(), upcoming.begin() + std::min(upcoming.size(), ConversionsAhead));
    g_work.loading = next;
}

void StartLoadsAhead()
{
    for (; g_work.loading < g_work.upcoming.size(); ++g_work.loading)
        StartLoading(g_work.upcoming[g_work.loading]);
}

void DropLoadsAhead()
{
    for (std::unique_ptr<LoadAhead>& load : g_work.loads)
        Drop(*load);
    g_work.loads.clear();
    g_work.upcoming.clear();
    g_work.loading = 0;
}

void CloseRepackQueue()
{
    DropLoadsAhead();
    if (g_work.open)
        ThreadPool::Close(&g_work.queue);
    g_work.open = false;
    TrimRepackBuffers();
}

// ---- The converters ------------------------------------------------------------------------

InstallResult PassthroughConverter::Repack(RepackTarget& target, const std::string& input0,
                                           const ChannelStack& stack0, const std::string&, const ChannelStack&,
                                           const std::string& to, const std::string& options, uint32_t size,
                                           bool approximate)
{
    BuffersGivenBack given;
    OpenedInput input;
    InstallResult open = input.Open(input0, stack0, nullptr, "PassthroughConverter::Repack");
    if (open.IsFailure())
        return open;
    uint32_t total = input.size;
    uint32_t chunk = target.CanWriteInChunks() && total >= ChunkFrom ? ChunkSize : total;
    RepackBuffer& buffer = RepackBufferA;
    InstallResult held = input.Hold(buffer, chunk, "PassthroughConverter::Repack");
    if (held.IsFailure())
        return held;

    InstallResult r, readStatus;
    RepackRetry retry;
    while (ShouldRetry(retry, readStatus)) {
        readStatus = InstallResult();
        r.Merge(target.Open(to, input0, total, options));
        if (r.IsFailure()) {
            RestoreChannelArchives(retry);
            return r;
        }
        for (uint32_t offset = 0; offset < total;) {
            uint32_t n = std::min(total - offset, chunk);
            if (!input.unit->Read(buffer.data, offset, n, nullptr)) {
                readStatus = input.ReadError();
                break;
            }
            g_installProgress.SetFraction(float((double(offset) + n / 2) / total));
            if (InstallerEngine::IsCanceled()) {
                r.Merge(InstallResult::MakeCancel(FormatLocalized("{InstallCanceled}")));
                break;
            }
            r.Merge(target.Write(buffer.data, n));
            if (r.IsFailure())
                break;
            offset += n;
            g_installProgress.SetFraction(float(double(offset) / total));
        }
        if (!readStatus.IsFailure()) {
            r.Merge(target.Close());
            break;
        }
        readStatus.Merge(target.Abort());
    }
    r.Merge(readStatus);
    if (r.severity <= InstallResult::MESSAGE && !approximate && size != total)
        r.Merge(InstallResult::MakeWarning(FormatText(
            "File size of \"%s\" (%u bytes) doesn't match installer file list size (%u bytes). "
            "(PassthroughConverter::Repack)",
            Shown(input0).c_str(), total, size)));
    RestoreChannelArchives(retry);
    return r;
}

InstallResult EmptyFileConverter::Repack(RepackTarget& target, const std::string&, const ChannelStack&,
                                         const std::string&, const ChannelStack&, const std::string& to,
                                         const std::string& options, uint32_t, bool)
{
    RepackBufferA.Release();
    return WriteConverterOutput(target, RepackBufferA, to, "", options);
}

InstallResult ZorvakCopyConverter::Repack(RepackTarget& target, const std::string& input0,
                                          const ChannelStack& stack0, const std::string&, const ChannelStack&,
                                          const std::string& to, const std::string&, uint32_t, bool)
{
    // Only archives hold what is copied: an empty stack has nothing to open.
    if (stack0.empty())
        return InstallResult::MakeError(
            FormatLocalized("{Error%dOpening%sInArchive%s} {ContactTechSupport} (ZorvakCopyConverter::Repack)", 2,
                            Shown(g_installerState.basePath + input0).c_str(), "<any>"));
    ZVKFile archived;
    std::string path;
    InstallResult r = OpenConverterInput(input0, stack0, archived, nullptr, nullptr, &path, nullptr);
    if (r.IsFailure())
        return r;
    r.Merge(target.DoZVKCopy(archived, to));
    return r;
}

InstallResult DeleteMarkerConverter::Repack(RepackTarget& target, const std::string&, const ChannelStack&,
                                            const std::string&, const ChannelStack&, const std::string& to,
                                            const std::string&, uint32_t, bool)
{
    ArchiveHandle archive = nullptr;
    InstallResult r = target.GetZVKArchive(&archive);
    if (r.IsFailure())
        return r;
    if (!TFileCreateDeleteMarker(archive, to.c_str()))
        r.Merge(InstallResult::MakeError(
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DeleteMarkerConverter::Repack)",
                            Shown(GetArchiveName(archive)).c_str())));
    return r;
}

namespace {
// The conversions made whole in a buffer: the attempt loads the inputs and
// builds the output, again while ShouldRetry allows, and the output it made
// is written. An attempt that sets stop fails without another.
template <class Attempt>
InstallResult ConvertAndWrite(RepackTarget& target, const RepackBuffer& output, const std::string& to,
                              const std::string& sourceName, const std::string& options, Attempt attempt)
{
    BuffersGivenBack given;
    InstallResult r;
    RepackRetry retry;
    bool made = false, stop = false;
    while (!made && !stop && ShouldRetry(retry, r)) {
        r = attempt(stop);
        made = !r.IsFailure();
    }
    if (made)
        r.Merge(WriteConverterOutput(target, output, to, sourceName, options));
    RestoreChannelArchives(retry);
    return r;
}
}  // namespace

InstallResult OggConverter::Repack(RepackTarget& target, const std::string& input0, const ChannelStack& stack0,
                                   const std::string&, const ChannelStack&, const std::string& to,
                                   const std::string& options, uint32_t, bool)
{
    return ConvertAndWrite(target, RepackBufferB, to, input0, options, [&](bool&) {
        InstallResult r = Converter::Load(input0, stack0, RepackBufferA, nullptr);
        if (r.IsFailure())
            return r;
        InstallResult decoded = InstallerDecompressOgg(RepackBufferA.data, RepackBufferA.length, RepackBufferB);
        // The decoder knows the bytes, not whose they are.
        if (decoded.IsFailure())
            decoded.message = FormatLocalized("{ErrorReading%s} ", Shown(input0).c_str()) + decoded.message;
        r.Merge(decoded);
        return r;
    });
}

InstallResult PatchConverter::Repack(RepackTarget& target, const std::string& input0, const ChannelStack& stack0,
                                     const std::string& input1, const ChannelStack& stack1, const std::string& to,
                                     const std::string& options, uint32_t, bool)
{
    // The output is built in a buffer of its own, which the target takes
    // whole: it may still be written while the next conversion runs.
    BuffersGivenBack given;
    RepackBuffer* output = TakeRepackBuffer();
    InstallResult r;
    RepackRetry retry;
    bool made = false;
    while (!made && ShouldRetry(retry, r)) {
        r = InstallResult();
        RepackBuffer* patch = nullptr;
        RepackBuffer* source = nullptr;
        uint32_t sourceCRC = 0;
        if (!TakeLoadsAhead(this, &patch, &source, &sourceCRC)) {
            r = Converter::Load(input1, stack1, RepackBufferB, nullptr);
            if (r.IsFailure())
                continue;
            // A source from disk leaves the CRC 0: the applier computes it.
            if (PatchNeedsSource(RepackBufferB.data, RepackBufferB.length)) {
                r.Merge(Converter::Load(input0, stack0, RepackBufferA, &sourceCRC));
                if (r.IsFailure())
                    continue;
            }
        }
        // Once this conversion's own reads have found its archives (and read
        // their tables): a load ahead that failed there would leave them empty.
        // Not after a retry reopened them.
        if (retry.attempts == 1)
            StartLoadsAhead();
        const RepackBuffer& from = source ? *source : RepackBufferA;
        const RepackBuffer& by = patch ? *patch : RepackBufferB;
        r.Merge(ApplyPatch(input1, from.data, from.length, sourceCRC, by.data, by.length, *output));
        // The inputs go before the output is written, to make room for the
        // next conversion's.
        GiveRepackBuffer(patch);
        GiveRepackBuffer(source);
        GiveBack(RepackBufferA);
        GiveBack(RepackBufferB);
        made = !r.IsFailure();
    }
    if (made)
        r.Merge(target.Put(to, input0, output, options));
    else
        GiveRepackBuffer(output);
    RestoreChannelArchives(retry);
    return r;
}

InstallResult CopyPatchConverter::Repack(RepackTarget& target, const std::string& input0,
                                         const ChannelStack& stack0, const std::string&, const ChannelStack&,
                                         const std::string& to, const std::string& options, uint32_t, bool)
{
    return ConvertAndWrite(target, RepackBufferB, to, input0, options, [&](bool& stop) {
        InstallResult r = Converter::Load(input0, stack0, RepackBufferA, nullptr);
        if (r.IsFailure())
            return r;
        if (PatchNeedsSource(RepackBufferA.data, RepackBufferA.length)) {
            stop = true;
            return InstallResult::MakeError(
                FormatText("The source data for a patch file could not be located. (Patch: \"%s\". Output: \"%s\".) "
                           "(CopyPatchConverter::Repack)",
                           Shown(input0).c_str(), Shown(to).c_str()));
        }
        r.Merge(ApplyPatch(input0, nullptr, 0, 0, RepackBufferA.data, RepackBufferA.length, RepackBufferB));
        return r;
    });
}

}  // namespace Vardmoor
