// Outputs written as files, and as the data fork of files, at the working
// names the conflict manager handed out for the current pass.
#include <cstring>

#include "App/InstallerEngine.h"
#include "App/InstallerState.h"
#include "ConflictManager.h"
#include "InstallerStrings.h"
#include "Repack/RepackTargets.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/Time/Time.h"
#include "UIRequests.h"

namespace Vardmoor {

namespace {
// Read32 takes the lowest byte first, so 0x3A, the colon, is the first of the four bytes in the
// data.
constexpr uint32_t TrailerMagic = 0x5245563A;  // ":VER"
constexpr uint32_t TrailerSize = 32;

// Builds the value byte by byte, lowest first, so the pointer needs no alignment. A trailer starts
// wherever the block's length puts it.
uint32_t Read32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// For the installed-size total: 0 stays 0, 1 gives 4096, 4096 stays 4096 and 4097 gives 8192.
uint32_t RoundUpToPage(uint32_t bytes)
{
    return uint32_t((uint64_t(bytes) + 4095) / 4096 * 4096);
}
}  // namespace

// Fields 0 and 1 are the first pair, 2 and 3 the next. An empty key or value is the loop's only
// end, so pairs behind an empty field are not reached.
void ForEachTargetOption(const std::string& options, const TargetOption& option)
{
    for (int field = 0;; field += 2) {
        std::string key = GetDelimitedField(options.c_str(), '/', field);
        std::string value = GetDelimitedField(options.c_str(), '/', field + 1);
        if (key.empty() || value.empty())
            return;
        option(key, value);
    }
}

// Splits eight characters into two codes, the first character in the highest byte: "TEXTttxt"
// gives type 0x54455854 and creator 0x74747874. With any other length both outputs stay unset, so
// callers must test the result first.
bool ParseTypeAndCreator(const std::string& value, uint32_t* type, uint32_t* creator)
{
    if (value.size() != 8)
        return false;
    auto code = [&](size_t at) {
        // The step through uint8_t keeps a character of 0x80 or above from being sign-extended
        // over the other bytes.
        return uint32_t(uint8_t(value[at])) << 24 | uint32_t(uint8_t(value[at + 1])) << 16 |
               uint32_t(uint8_t(value[at + 2])) << 8 | uint32_t(uint8_t(value[at + 3]));
    };
    *type = code(0);
    *creator = code(4);
    return true;
}

// ---- FileTarget ----------------------------------------------------------------------------

FileTarget* FileTarget::Create(const ConflictResolution& conflict, const UninstallInfo* uninstall,
                               const std::string&)
{
    // The object must come from new, because ReleaseTarget ends it with delete.
    return new FileTarget(conflict, uninstall);
}

// Registration, opening and withdrawal all derive the path here, so one output name leads to the
// same conflict manager entry each time.
InstallResult FileTarget::PathOf(const std::string& name, std::string* path)
{
    return FileOperation::ScriptPath("repack", g_installerState.targetPath, name, path);
}

InstallResult FileTarget::RegisterDestination(const std::string& name)
{
    std::string path;
    InstallResult refused = PathOf(name, &path);
    if (refused.IsFailure())
        return refused;
    return g_conflictManager.AddFileOrWarn(uint32_t(g_installerState.pass), path, uninstall, conflict, false);
}

// Holds the install while the program to be replaced is running. Each round shows the status text
// for half a second and blanks it for half a second, so it blinks. The wait ends when the program
// closes or the user cancels.
InstallResult FileTarget::Prepare(const std::string& name)
{
    std::string path;
    if (PathOf(name, &path).IsFailure())
        return InstallResult();  // BeginOutput refuses it
    if (g_conflictManager.GetObjectKindBefore(0, path) == ObjectKind::none || !IsExecutableRunning(path.c_str()))
        return InstallResult();
    do {
        GetUIRequests().postStatusText(FormatLocalized("{WaitingForFileClose}"));
        Thread::Sleep(500);
        GetUIRequests().postStatusText("");
        Thread::Sleep(500);
        if (InstallerEngine::IsCanceled())
            return InstallResult::MakeCancel(FormatLocalized("{FilesMustBeClosed}"));
    } while (IsExecutableRunning(path.c_str()));
    GetUIRequests().postStatusText(FormatLocalized("{PreparingToInstall}"));
    return InstallResult();
}

// The steps both kinds of target share before a file is opened. A null taken means the caller
// wants no placeholder; otherwise *taken tells it whether file_ is already open.
InstallResult FileTarget::BeginOutput(const std::string& name, std::string* working, bool* taken)
{
    uint32_t pass = uint32_t(g_installerState.pass);
    std::string path;
    InstallResult refused = PathOf(name, &path);
    if (refused.IsFailure())
        return refused;
    // Before the path is asked for, which closes what is kept there. Only
    // a file of this pass is kept, so the check below lets it through.
    if (taken)
        *taken = g_conflictManager.TakePlaceholder(pass, path, &file_);
    *working = g_conflictManager.GetWorkingPath(pass, path);
    GetUIRequests().postFileStatusText(FormatLocalized("{Installing%s}", String::GetFilePart(name.c_str())));
    if (!g_conflictManager.FileWasCreatedInPass(pass, path))
        return InstallResult::MakeError(FormatLocalized(
            "{CouldntOpenFile%s} {ContactTechSupport} (FileTarget::Open/unstaged)", ToBackslashes(path).c_str()));
    // Set only once the output is accepted. OpenWorking and FinishOutput look the output up by
    // this path, not by the working name.
    outputPath_ = path;
    return InstallResult();
}

InstallResult FileTarget::OpenWorking(const std::string& working)
{
    // An empty base has to be refused here, since InstallerFile::Open would treat it as a request
    // for a plain open without the link checks.
    std::string base = g_conflictManager.GetLinkBase(uint32_t(g_installerState.pass), outputPath_);
    if (base.empty())
        return InstallResult::MakeError(FormatLocalized(
            "{CouldntOpenFile%s} {ContactTechSupport} (FileTarget::Open/unstaged)", ToBackslashes(working).c_str()));
    return file_.Open(working, base);
}

InstallResult FileTarget::Open(const std::string& name, const std::string&, uint32_t, const std::string& options)
{
    std::string working;
    bool taken = false;
    InstallResult r = BeginOutput(name, &working, &taken);
    if (r.IsFailure())
        return r;
    // A taken placeholder is already open in file_, and a second Open on it would fail as already
    // opened.
    if (!taken)
        r = OpenWorking(working);
    if (r.IsFailure())
        return r;
    // Other keys, and a type_and_creator value that is not eight characters long, are passed over
    // without an error.
    ForEachTargetOption(options, [&](const std::string& key, const std::string& value) {
        uint32_t type, creator;
        if (key == "type_and_creator" && ParseTypeAndCreator(value, &type, &creator))
            r.Merge(file_.SetTypeAndCreator(type, creator));
    });
    writeOffset_ = 0;
    ++outputsOpened;
    return r;
}

InstallResult FileTarget::Write(const void* bytes, uint32_t length)
{
    // Blocks are laid end to end: lengths 100 and 50 go to offsets 0 and 100, and Close then
    // reports 150 bytes.
    InstallResult r = file_.Overwrite(writeOffset_, length, bytes);
    writeOffset_ += length;
    return r;
}

// Counts the output in whole pages, so 5000 bytes add 8192. The mark that Withdraw later tests is
// set only when the close succeeded.
InstallResult FileTarget::FinishOutput(uint32_t bytes)
{
    g_installerState.installedBytes += RoundUpToPage(bytes);
    InstallResult r = file_.Close();
    // A later output at the same path in this pass that fails before it
    // opens its file leaves this one in place.
    if (!r.IsFailure())
        g_conflictManager.MarkWritten(uint32_t(g_installerState.pass), outputPath_, true);
    return r;
}

InstallResult FileTarget::Close()
{
    return FinishOutput(writeOffset_);
}

InstallResult FileTarget::Abort()
{
    // The close follows even when the resize fails. Unlike FinishOutput, this neither counts bytes
    // nor marks the output as written.
    InstallResult r = file_.Resize(0);
    r.Merge(file_.Close());
    return r;
}

InstallResult FileTarget::ReleaseTarget()
{
    // The caller must not touch the pointer after this call.
    delete this;
    return InstallResult();
}

InstallResult FileTarget::Withdraw(const std::string& name, bool opened)
{
    std::string path;
    if (PathOf(name, &path).IsFailure())
        return InstallResult();  // nothing was registered for it
    const uint32_t pass = uint32_t(g_installerState.pass);
    // This output failed before opening its file, so what is marked as written here belongs to an
    // earlier output and has to stay.
    if (!opened && g_conflictManager.IsWritten(pass, path))
        return InstallResult();
    g_conflictManager.MarkWritten(pass, path, false);
    InstallResult warning;
    // Refused: the caller keeps its own text.
    if (!g_conflictManager.WithdrawFile(pass, path, &warning))
        return InstallResult::MakeCancel("");
    return warning;
}

// ---- ForkTarget ----------------------------------------------------------------------------

ForkTarget* ForkTarget::Create(const ConflictResolution& conflict, const UninstallInfo* uninstall,
                               const std::string&)
{
    return new ForkTarget(conflict, uninstall);
}

// The prefix of the source's file name picks the fork: "DF.name" opens the working file, while
// "RF.name" ends in OpenRF's error.
InstallResult ForkTarget::Open(const std::string& name, const std::string& sourceName, uint32_t length,
                               const std::string&)
{
    declaredLength_ = length;
    std::string working;
    const char* part = String::GetFilePart(sourceName.c_str());
    const bool dataFork = String::EqualNNoCase(part, "DF.", 3);
    bool taken = false;
    // Only a data fork asks for the placeholder; with null, BeginOutput leaves it with the
    // conflict manager.
    InstallResult r = BeginOutput(name, &working, dataFork ? &taken : nullptr);
    if (r.IsFailure())
        return r;
    if (dataFork) {
        if (!taken)
            r = OpenWorking(working);
    } else if (String::EqualNNoCase(part, "RF.", 3)) {
        r = file_.OpenRF(working);
    } else {
        return InstallResult::MakeError(FormatLocalized(
            "Couldn't identify destination fork of \"%s\"; the destination filename wasn't prefixed with either "
            "\"DF.\" or \"RF.\" {ContactTechSupport} (ForkTarget::Open)",
            ToBackslashes(sourceName).c_str()));
    }
    if (!r.IsFailure())
        ++outputsOpened;
    return r;
}

// Takes the whole fork as one block, since each call writes at offset 0. The last 32 bytes may be
// a trailer: magic at 0, flags at 8, type at 12, creator at 16. With flags 0x0400000B and 1032
// bytes, the trailer is cut off, type and creator are set, the Finder flags are 0x0400 and 1000
// bytes are written.
InstallResult ForkTarget::Write(const void* bytes, uint32_t length)
{
    InstallResult r;
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    // Only the data fork can be open: the resource fork never opens.
    if (length >= TrailerSize && Read32(data + length - TrailerSize) == TrailerMagic) {
        // Fixed before length shrinks, so the fields below are still read from the right place.
        const uint8_t* trailer = data + length - TrailerSize;
        uint32_t flags = Read32(trailer + 8);
        if (flags & 0x1)
            length -= TrailerSize;
        if (flags & 0x2) {
            r = file_.SetTypeAndCreator(Read32(trailer + 12), Read32(trailer + 16));
            if (r.IsFailure())
                return r;
        }
        if (flags & 0x8) {
            r = file_.SetFinderFlags(flags >> 16);
            if (r.IsFailure())
                return r;
        }
    }
    r.Merge(file_.Overwrite(0, length, data));
    return r;
}

InstallResult ForkTarget::Close()
{
    // Counts the length given to Open, not what was left after a trailer was cut off.
    return FinishOutput(declaredLength_);
}

}  // namespace Vardmoor
