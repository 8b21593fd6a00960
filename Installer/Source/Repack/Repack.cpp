// The repack element's operation and the retries of its conversions.
#include "Repack/Repack.h"

#include <cstdlib>

#include "App/InstallLog.h"
#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "InstallerStrings.h"
#include "OperationList.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Repack/RepackTarget.h"
#include "System/File/File.h"
#include "System/Time/Time.h"

namespace Vardmoor {

namespace {
uint64_t (*g_retrySeconds)() = nullptr;

uint32_t RetryClock()
{
    // The seconds are cut to 32 bits, so a reading may wrap. ShouldRetry works with differences
    // taken in the same width, which stay right across a wrap.
    return uint32_t(g_retrySeconds ? g_retrySeconds() : Time::GetTickSeconds());
}

InstallResult NoTarget(const char* method)
{
    return InstallResult::MakeError(FormatText("Repack target was unspecified. (Repack::%s)", method));
}

// The patch conversions the operation list runs right after the current
// operation, as far as the loads ahead reach.
std::vector<UpcomingConversion> Upcoming()
{
    std::vector<UpcomingConversion> upcoming;
    InstallerState& state = g_installerState;
    // Counting starts at 1, the operation after the current one, and ends at the first that is not
    // a repack element with a patch converter. With patch, patch, raw ahead, two entries come back
    // even if another patch follows the raw.
    for (size_t n = 1; n <= ConversionsAhead; ++n) {
        const auto* next = dynamic_cast<const Repack*>(OperationList::GetOperationAhead(n));
        if (!next || !dynamic_cast<const PatchConverter*>(next->converter.get()))
            break;
        // The entries hold pointers into the later operations and the channel stacks, not copies,
        // so those must outlive the list's use. Input1 goes before input0 here.
        upcoming.push_back({next->converter.get(), &next->input1, &state.GetArchiveStack(next->input1Channel),
                            &next->input0, &state.GetArchiveStack(next->input0Channel)});
    }
    return upcoming;
}

// One input's attribute: its name, and its channel.
template <std::string Repack::*Name, int32_t Repack::*Channel, int32_t Value>
InstallResult SetInput(Repack& repack, const char* value)
{
    // Name and channel are set together, so a later attribute for the same input replaces both.
    // After "input0_channel1" and then "from", input0 has the second name and channel 0.
    repack.*Name = SubstituteAttribute(value);
    repack.*Channel = Value;
    return InstallResult();
}
}  // namespace

void SetRepackRetryClock(uint64_t (*seconds)())
{
    g_retrySeconds = seconds;
}

// ---- The operation -----------------------------------------------------------------------

void Repack::Create(InstallResult* result, FileOperation** operation, const char** attributes)
{
    // The member pointers are constexpr because SetInput takes them as template arguments; that
    // makes every input row below a plain function without captured state.
    constexpr auto input0Name = &Repack::input0;
    constexpr auto input1Name = &Repack::input1;
    constexpr auto channel0 = &Repack::input0Channel;
    constexpr auto channel1 = &Repack::input1Channel;
    static const AttributeParser<Repack> table{
        {"type", &Repack::SetType},
        {"from", &SetInput<input0Name, channel0, 0>},
        {"input0", &SetInput<input0Name, channel0, 0>},
        {"input0_channel0", &SetInput<input0Name, channel0, 0>},
        {"input0_channel1", &SetInput<input0Name, channel0, 1>},
        {"input1", &SetInput<input1Name, channel1, 1>},
        {"input1_channel1", &SetInput<input1Name, channel1, 1>},
        {"input1_channel0", &SetInput<input1Name, channel1, 0>},
        {"to", TextAttribute(&Repack::to)},
        {"size", &Repack::SetSize},
        {"options", TextAttribute(&Repack::options)},
    };
    CreateOperation(result, operation, attributes, table);
}

template <class T>
InstallResult Repack::SetConverterTo(const char*)
{
    // Only the first type keyword is taken. A second one fails even when it names the same
    // converter, and the first converter stays in place.
    if (converter)
        return InstallResult::MakeError(
            "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
    converter = std::make_unique<T>();
    return InstallResult();
}

InstallResult Repack::SetType(const char* text)
{
    static const AttributeParser<Repack> types{
        {"raw", &Repack::SetConverterTo<PassthroughConverter>},
        {"emptyfile", &Repack::SetConverterTo<EmptyFileConverter>},
        {"zvkcopy", &Repack::SetConverterTo<ZorvakCopyConverter>},
        {"deletemarker", &Repack::SetConverterTo<DeleteMarkerConverter>},
        {"ogg", &Repack::SetConverterTo<OggConverter>},
        {"patch", &Repack::SetConverterTo<PatchConverter>},
        {"copypatch", &Repack::SetConverterTo<CopyPatchConverter>},
    };
    // The keyword is passed twice: once as the name to look up in the table, once as the value for
    // the handler, which ignores it.
    return types.Parse(*this, text, text);
}

InstallResult Repack::SetSize(const char* text)
{
    std::string value = SubstituteAttribute(text);
    // An empty text is the size 0, given exactly.
    approximate = !value.empty() && value.back() == '?';
    // Parsing stops at the first character that is not a digit, so the question mark need not be
    // cut off: "12 KB" gives 12, and text without digits gives 0. "-1" becomes 0xFFFFFFFF, which
    // is NoSize and so counts as no size given.
    size = uint32_t(uint64_t(std::strtoll(value.c_str(), nullptr, 10)));
    return InstallResult();
}

// Fills the defaults that later steps rely on: ComputeCost and Execute use the converter without a
// null check, and the target calls take the final output name.
InstallResult Repack::Validate()
{
    if (to.empty())
        to = input0;
    if (!converter)
        converter = std::make_unique<PassthroughConverter>();
    // Only the number of named inputs is checked, not which ones they are: input1 alone counts as
    // 1, just as input0 alone does.
    int count = (input0.empty() ? 0 : 1) + (input1.empty() ? 0 : 1);
    if (!converter->AcceptsInputCount(count))
        return InstallResult::MakeError(FormatText("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)",
                                                   ToBackslashes(input0).c_str(), count));
    // A missing size is only a warning, and it is tested last so that it cannot hide a wrong input
    // count.
    if (size == NoSize)
        return InstallResult::MakeWarning(
            FormatText("No size was given for \"%s\". (Repack::Validate)", ToBackslashes(input0).c_str()));
    return InstallResult();
}

InstallResult Repack::ComputeCost()
{
    RepackTarget* target = g_installerState.GetRepackTarget();
    if (!target)
        return NoTarget("ConflictCheck");
    // NoSize must be caught before the multiplication, where it would count as about 4 GB. One
    // byte and weight 1 stand in for the unknown cost.
    if (size == NoSize) {
        bytes = 1;
        weight = 1.0f;
        return InstallResult();
    }
    // Computed in double so that the product can pass 32 bits before it is compared. A size of
    // 3,000,000,000 with factors 1.5 and 1 gives 4,500,000,000, which is stored as 0xFFFFFFFF;
    // converting it directly would be undefined.
    double product = converter->GetSizeFactor() * double(size) * target->GetSizeFactor();
    // More than 32 bits of disk bytes cannot be told: the most there is.
    bytes = product >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(product);
    weight = float(converter->GetWorkFactor() * double(size) * target->GetWorkFactor());
    return InstallResult();
}

InstallResult Repack::ConflictCheck()
{
    RepackTarget* target = g_installerState.GetRepackTarget();
    return target ? target->RegisterDestination(to) : NoTarget("ConflictCheck");
}

InstallResult Repack::Preflight()
{
    RepackTarget* target = g_installerState.GetRepackTarget();
    return target ? target->Prepare(to) : NoTarget("RepackEngine");
}

InstallResult Repack::Execute()
{
    InstallerState& state = g_installerState;
    RepackTarget* target = state.GetRepackTarget();
    if (!target)
        return NoTarget("RepackEngine");
    // Remembered before the conversion so that a failure can tell Withdraw whether this run opened
    // an output at all or failed earlier, for example while reading its input.
    uint32_t opened = target->outputsOpened;
    std::vector<UpcomingConversion> upcoming = Upcoming();
    // The converter learns of the patch conversions ahead before its own starts. The same list
    // decides below whether outputs may stay unsettled.
    BeginConversion(converter.get(), upcoming);
    InstallResult r = converter->Repack(*target, input0, state.GetArchiveStack(input0Channel), input1,
                                        state.GetArchiveStack(input1Channel), to, options, size, approximate);
    // Outputs still being written are written before anything but another
    // patch conversion runs: whatever they meet is that run's to report,
    // in the block it was made in.
    if (upcoming.empty())
        r.Merge(target->Settle());
    // Tested after the merge with Settle, so a write that fails late withdraws the output just as
    // a failed conversion does.
    if (r.IsFailure()) {
        InstallResult withdrawn = target->Withdraw(to, target->outputsOpened != opened);
        // An output that cannot be given up would be committed: inside
        // nonfatal, where the failure would be passed over, the run rolls
        // back instead; elsewhere the ERROR stops it already.
        if (withdrawn.severity == InstallResult::CANCEL) {
            // Only the severity is raised; the message still tells of the conversion's own
            // failure, not of the withdrawal.
            if (state.IsInNonfatalBlock())
                r.severity = InstallResult::CANCEL;
        }
        else if (withdrawn.severity != InstallResult::SUCCESS)
            g_installLog.AddResult(withdrawn);
    }
    return r;
}

InstallResult Repack::Postflight()
{
    RepackTarget* target = g_installerState.GetRepackTarget();
    return target ? target->Postflight(to) : NoTarget("RepackEngine");
}

VARDMOOR_REGISTER_OPERATION(Repack);

// ---- Retries ------------------------------------------------------------------------------

bool ShouldRetry(RepackRetry& retry, const InstallResult& last)
{
    // The count goes up before any test, so a refused attempt is counted too.
    // RestoreChannelArchives therefore also acts when the second attempt was turned down after
    // some archives had been reopened.
    int n = ++retry.attempts;
    if (n == 1)
        return true;
    if (n == 2) {
        // The cancel is tested first, so a canceled run does not close and reopen archives for
        // nothing. One archive that cannot be reopened ends the retries.
        if (InstallerEngine::IsCanceled() || !ReopenChannelArchives(0x40))
            return false;
        g_installLog.AddLine(FormatText("Error encountered. Retrying: %s", last.message.c_str()));
        // The clock starts after the reopening, so the time that took is not charged to the 60
        // seconds.
        retry.startTime = RetryClock();
        return true;
    }
    if (n >= 50)
        return false;
    // The unsigned difference survives a wrap of the clock: a start of 0xFFFFFFF0 and a reading of
    // 0x10 give 32 seconds. At exactly 60 another attempt still runs.
    return !InstallerEngine::IsCanceled() && uint32_t(RetryClock() - retry.startTime) <= 60;
}

InstallResult ReopenArchiveFile(const std::string& path, int32_t priority, bool cached, ArchiveHandle* archive,
                                const std::string& base)
{
    *archive = nullptr;
    // Must exist: an archive that vanished is not made again, empty. Below
    // a location folder, through the checked open: never what a link leads to.
    FileHandle* file = nullptr;
    IOUnit* unit = base.empty() ? IOFileUnit::Create(nullptr, path.c_str(), cached ? 0x1245 : 0x1205)
                   : File::OpenToReadWithoutLinks(base.c_str(), path.c_str(), &file)
                       ? IOFileUnit::CreateForOpenFile(nullptr, file)
                       : nullptr;
    // The cache wraps the file unit, and the variable then holds the outer one, so the single
    // Release below serves both cases.
    if (unit && cached)
        unit = IOAlignUnit::Create(nullptr, 0, 0x20000, 1, true, true, 0x10000, unit);
    bool opened = unit && TFileOpenArchiveOnIOUnit(unit, path.c_str(), priority, 0, archive);
    // The error is read before Release, which might change it. Without a unit no archive was
    // tried, and the code is 2, file not found.
    int code = unit ? int(TFileGetLastError()) : 2;
    IOUnit::Release(unit);
    if (opened)
        return InstallResult();
    *archive = nullptr;
    return InstallResult::MakeError(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (ReopenChannelArchives)",
                                                    code, ToBackslashes(path).c_str()));
}

bool ReopenChannelArchives(uint32_t flags)
{
    // The loads ahead read these archives.
    DropLoadsAhead();
    bool cached = (flags & 0x40) != 0;
    bool all = true;
    for (int channel = 0; channel < 2; ++channel) {
        for (ArchiveStackEntry& entry : g_installerState.GetArchiveStack(channel)) {
            if (!entry.archive)
                continue;
            // Folder archives are passed over here, since they have no archive file to open again.
            bool real = false;
            TFileIsRealArchive(entry.archive, &real);
            if (!real)
                continue;
            int32_t priority = 0;
            char name[TFileMaxPath] = {};
            // Name and priority must be read while the handle is still open, as the close below
            // ends it. If either cannot be had, the entry keeps its open archive and does not
            // count as failed.
            if (!TFileGetArchivePriority(entry.archive, &priority) ||
                !TFileGetArchiveName(entry.archive, name, sizeof name))
                continue;
            TFileCloseArchive(entry.archive);
            entry.archive = nullptr;
            InstallResult r = entry.origin ? entry.origin->Reopen(cached, priority, &entry.archive)
                                           : ReopenArchiveFile(name, priority, cached, &entry.archive);
            // A failure does not end the loop, so the remaining entries are still reopened. The
            // lost entry keeps its place and its result, and its null archive makes later calls
            // pass over it.
            if (r.IsFailure()) {
                entry.archive = nullptr;
                entry.lost = true;
                entry.lostResult = r;
                all = false;
            }
        }
    }
    return all;
}

void RestoreChannelArchives(const RepackRetry& retry)
{
    if (retry.attempts >= 2)
        ReopenChannelArchives(0);
}

}  // namespace Vardmoor
