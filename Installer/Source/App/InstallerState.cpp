/*
 * Keeps the archives of two channels on separate stacks and unwinds them as one, picking the next
 * to close by the sequence number stored at push time. PushArchive stores the counter as it
 * stands, so callers raise it beforehand to get a definite order. CloseAll builds on PopArchive
 * and CloseRepackTarget, and Reset, which the destructor also runs, builds on CloseAll.
 */
#include "App/InstallerState.h"

#include "App/InstallerUtilities.h"
#include "Repack/Converter.h"
#include "Repack/RepackTarget.h"

namespace Vardmoor {

InstallerState::InstallerState() = default;

InstallerState::~InstallerState()
{
    Reset();
}

void InstallerState::PushArchive(int channel, ArchiveHandle archive, const ArchiveOrigin* origin)
{
    ArchiveStackEntry entry;
    entry.archive = archive;
    entry.sequence = sequence;
    entry.origin = origin;
    stacks_[channel].push_back(entry);
}

InstallResult InstallerState::PopArchive()
{
    auto topNumber = [](const std::vector<ArchiveStackEntry>& stack) {
        return stack.empty() || stack.back().sequence <= 0 ? 0 : stack.back().sequence;
    };
    if (stacks_[0].empty() && stacks_[1].empty())
        return InstallResult::MakeError("Archive stack is unbalanced. (InstallerState::PopArchive)");
    // Emptiness is tested apart from the numbers because an empty stack also counts as 0: with
    // stack 0 empty and -5 on top of stack 1, comparing 0 >= 0 alone would pick the empty one.
    std::vector<ArchiveStackEntry>& stack =
        !stacks_[0].empty() && (stacks_[1].empty() || topNumber(stacks_[0]) >= topNumber(stacks_[1])) ? stacks_[0]
                                                                                                       : stacks_[1];
    ArchiveHandle archive = stack.back().archive;
    stack.pop_back();
    if (!archive)
        return InstallResult();
    // Read before the close, since a closed handle no longer yields its name.
    std::string name = GetArchiveName(archive);
    if (TFileCloseArchive(archive))
        return InstallResult();
    return InstallResult::MakeError(
        FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (InstallerState::PopArchive)",
                        int(TFileGetLastError()), name.c_str()));
}

InstallResult InstallerState::CloseRepackTarget()
{
    // Cleared first, so the state holds no pointer to a target that deletes itself in
    // ReleaseTarget.
    RepackTarget* target = repackTarget_;
    repackTarget_ = nullptr;
    return target ? target->ReleaseTarget() : InstallResult();
}

void InstallerState::CloseAll()
{
    // The loads ahead read the archives; the target's outputs still being
    // made are written at its release, before the queue that makes them closes.
    DropLoadsAhead();
    // The count is fixed up front; a pop removes its entry even when the close fails, so this ends
    // with both stacks empty.
    for (size_t n = stacks_[0].size() + stacks_[1].size(); n > 0; --n)
        PopArchive();
    CloseRepackTarget();
    CloseRepackQueue();
    ClearCurrentDisc();
    sourcePath.clear();
    basePath.clear();
    targetPath.clear();
    sequence = FirstSequence;
    pass = 0;
}

void InstallerState::Reset()
{
    CloseAll();
    destination.clear();
    uninstallFolder.clear();
    optionBits = DesktopShortcuts;
    uninstallLines.clear();
    nonfatalDepth_ = 0;
    installedBytes = 0;
}

}  // namespace Vardmoor
