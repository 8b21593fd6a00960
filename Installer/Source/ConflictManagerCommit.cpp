// Carrying the plan out on disk: placeholders, the commit with its
// rollback, the removal, and the moves and deletions with retries.
#include "ConflictManager.h"

#include <algorithm>

#include "App/InstallLog.h"
#include "App/InstallerState.h"
#include "App/InstallerUtilities.h"
#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Vardmoor {

namespace {
constexpr int MaxTries = 50;
constexpr uint32_t FirstPause = 100;

uint64_t (*g_ticks)() = nullptr;
void (*g_sleep)(uint32_t) = nullptr;
// 0 until worked out at the first use in the process.
uint32_t g_moveBudget = 0;
uint32_t g_deleteBudget = 0;

uint64_t Ticks() { return g_ticks ? g_ticks() : Time::GetTickMilliseconds(); }
void Pause(uint32_t milliseconds)
{
    if (g_sleep)
        g_sleep(milliseconds);
    else
        Thread::Sleep(milliseconds);
}

uint32_t Budget(uint32_t* budget)
{
    if (*budget == 0)
        *budget = ComputeRetryBudget(g_installerState.installedBytes);
    return *budget;
}

// Tries the operation, and again after growing pauses, until it works, 50
// tries have failed, or a failed try finds the budget spent. Each failure
// writes a line: the retry text or, at the end, the give-up text. After the
// first failure, there asks whether there is still something to try on:
// when not, false at once without a line.
template <typename Try, typename There, typename Line>
bool WithRetries(uint32_t budget, Try attempt, There there, Line line)
{
    uint64_t start = Ticks();
    if (attempt())
        return true;
    if (!there())
        return false;
    uint32_t pause = FirstPause;
    for (int attempts = 1;; ++attempts) {
        uint64_t elapsed = Ticks() - start;
        if (attempts >= MaxTries || elapsed > budget) {
            line(false, attempts, int(elapsed));
            return false;
        }
        line(true, attempts, int(elapsed));
        Pause(pause);
        pause += FirstPause;
        if (attempt())
            return true;
    }
}

std::string Shown(const std::string& path) { return ToBackslashes(path); }
std::string LastComponent(const std::string& path) { return String::GetFilePart(path.c_str()); }

bool MakesFile(int32_t state)
{
    return state == fileWillBeCreated || state == fileWillBeReplacedByFile || state == folderWillBeReplacedByFile;
}
bool MakesFolder(int32_t state) { return state == fileWillBeReplacedByFolder || state == folderWillBeCreated; }
bool RemovesFile(int32_t state)
{
    return state == fileWillBeRemoved || state == fileWillBeReplacedByFile || state == fileWillBeReplacedByFolder;
}
bool RemovesFolder(int32_t state) { return state == folderWillBeRemoved || state == folderWillBeReplacedByFile; }
bool RemovesItem(int32_t state) { return RemovesFile(state) || RemovesFolder(state); }

InstallResult ThroughLink(const std::string& path, const char* method)
{
    return InstallResult::MakeError(
        FormatLocalized("\"%s\" is reached through a link, which the installer does not follow. "
                        "(ConflictManager::%s/link)",
                        Shown(path).c_str(), method));
}
}  // namespace

uint32_t ComputeRetryBudget(uint64_t installedBytes)
{
    double budget = double(installedBytes) * 0.00006;
    if (budget < 5000)
        return 5000;
    if (budget > 300000)
        return 300000;
    return uint32_t(budget);
}

void SetRetryClock(uint64_t (*ticks)(), void (*sleep)(uint32_t milliseconds))
{
    g_ticks = ticks;
    g_sleep = sleep;
}

void ResetRetryBudgets()
{
    g_moveBudget = 0;
    g_deleteBudget = 0;
}

namespace {
// kind: what is at the source as a link check's walk has just found it, or
// FileKind::NotAsked. Where it was found the move is tried at once, and only
// its failure asks whether the source is still there: a probe before every
// move would cost a request each, and a source gone by then fails at once,
// without a line, as one found missing before.
bool MoveWithRetries(const std::string& from, const std::string& to, uint32_t kind)
{
    if (from.empty() || to.empty())
        return false;
    const bool seen = kind != FileKind::NotAsked;
    if (!seen)
        kind = File::GetFileKind(from.c_str());
    if (kind == FileKind::Missing)
        return false;
    return WithRetries(
        Budget(&g_moveBudget), [&] { return File::Move(from.c_str(), to.c_str()); },
        [&] { return !seen || File::GetFileKind(from.c_str()) != FileKind::Missing; },
        [&](bool again, int attempts, int elapsed) {
            g_installLog.AddLine(again ? FormatText("Error moving %s to %s.  Will retry.  (%d attempt(s) in %dms)",
                                                    from.c_str(), to.c_str(), attempts, elapsed)
                                       : FormatText("Failed to move %s to %s.  (%d attempt(s) in %dms)",
                                                    from.c_str(), to.c_str(), attempts, elapsed));
        });
}

// The same for a deletion; the kind found decides the operation for every try.
bool DeleteWithRetries(const std::string& path, uint32_t kind)
{
    if (path.empty())
        return false;
    const bool seen = kind != FileKind::NotAsked;
    if (!seen)
        kind = File::GetFileKind(path.c_str());
    if (kind == FileKind::Missing)
        return false;
    return WithRetries(
        Budget(&g_deleteBudget),
        [&] {
            return kind == FileKind::Directory ? File::DeleteDirectory(path.c_str()) : File::Delete(path.c_str());
        },
        [&] { return !seen || File::GetFileKind(path.c_str()) != FileKind::Missing; },
        [&](bool again, int attempts, int elapsed) {
            g_installLog.AddLine(again ? FormatText("Error deleting %s.  Will retry.  (%d attempt(s) in %dms)",
                                                    path.c_str(), attempts, elapsed)
                                       : FormatText("Failed to delete %s.  (%d attempt(s) in %dms)", path.c_str(),
                                                    attempts, elapsed));
        });
}
}  // namespace

bool MoveFileWithRetry(const std::string& from, const std::string& to)
{
    return MoveWithRetries(from, to, FileKind::NotAsked);
}

bool DeleteFileWithRetry(const std::string& path) { return DeleteWithRetries(path, FileKind::NotAsked); }

std::string MakeUniqueName(const std::string& base, const std::string& extension,
                           const std::function<bool(const std::string&)>& taken)
{
    std::string candidate = base + '.' + extension;
    while (taken ? taken(candidate) : File::GetFileKind(candidate.c_str()) != FileKind::Missing)
        candidate = FormatText("%s.%08x.%s", base.c_str(), NextRandom(), extension.c_str());
    return candidate;
}

// ---- Placeholders ------------------------------------------------------------------

void ConflictManager::WriteAfterCommit(uint32_t pass, const std::string& path)
{
    auto found = objects_.find(MakeConflictKey(path));
    if (found != objects_.end() && found->second.passes.size() > pass &&
        MakesFile(found->second.passes[pass].state))
        found->second.passes[pass].afterCommit = true;
}

void ConflictManager::CreateAllObjects(MessageList& messages)
{
    uint32_t last = GetLastPass();
    for (uint32_t pass = 0; pass <= last; ++pass)
        if (!CreateObjects(pass, messages))
            break;
}

bool ConflictManager::CreateObjects(uint32_t pass, MessageList& messages)
{
    // Working names are where outputs lie from now on.
    placeholdersStarted_ = true;
    if (pass == 0 || committed_)
        return true;
    bool ok = true;
    for (auto& [key, object] : objects_) {
        if (object.passes.size() <= pass)
            continue;
        PassState& entry = object.passes[pass];
        if (entry.created || entry.afterCommit || !(MakesFile(entry.state) || MakesFolder(entry.state)))
            continue;
        std::string working = BuildWorkingPath(pass, &object);
        InstallResult result;
        // Whatever appeared at the working name since planning is not ours:
        // it is neither emptied nor written through, and its creation fails.
        if (!IsLinkFreeAt(pass, &object, StripTrailingSeparators(GetPathFolder(working)))) {
            result = ThroughLink(working, "CreateObjects");
        } else if (MakesFile(entry.state)) {
            // Made through the checked open: a link swapped in on the way
            // since the check above must not carry the new file outside.
            const KnownObject* base = LinkBaseOf(&object);
            InstallerFile file;
            result = file.Create(working, FileOpen::CreateNew, base ? BuildWorkingPath(pass, base) : std::string());
            // Ours once it exists, whatever its close says: the rollback
            // must find it.
            if (!result.IsFailure()) {
                entry.created = true;
                if (kept_.size() < keptLimit_)
                    kept_[{&object, pass}].Take(file);
                else
                    result.Merge(file.Close());
            }
        } else if (File::GetFileKind(working.c_str()) != FileKind::Missing ||
                   !File::MakeDirectory(working.c_str(), false)) {
            result = InstallResult::MakeError(
                FormatLocalized("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)", Shown(working).c_str()));
        } else {
            entry.created = true;
        }
        if (result.severity >= InstallResult::WARNING) {
            if (object.optional && result.IsFailure())
                result.severity = InstallResult::WARNING;
            if (result.IsFailure())
                ok = false;
            messages.push_back(result);
        }
        if (!ok)
            break;
    }
    return ok;
}

bool ConflictManager::TakePlaceholder(uint32_t pass, const std::string& path, InstallerFile* file)
{
    auto found = kept_.find({FindObject(path), pass});
    if (found == kept_.end() || !file->Take(found->second))
        return false;
    kept_.erase(found);
    return true;
}

void ConflictManager::CloseKept(const KnownObject* object)
{
    auto it = object ? kept_.lower_bound({object, 0}) : kept_.begin();
    while (it != kept_.end() && (!object || it->first.first == object)) {
        InstallResult closed = it->second.Close();
        if (closed.IsFailure()) {
            if (it->first.first->optional)
                closed.severity = InstallResult::WARNING;
            lateCloses_.push_back(closed);
        }
        it = kept_.erase(it);
    }
}

bool ConflictManager::ReportLateCloses(MessageList& messages)
{
    bool failed = false;
    for (InstallResult& closed : lateCloses_) {
        failed = failed || closed.IsFailure();
        messages.push_back(std::move(closed));
    }
    lateCloses_.clear();
    return failed;
}

void ConflictManager::UncreateAllObjects(MessageList& messages)
{
    for (uint32_t pass = GetLastPass() + 1; pass-- > 0;)
        UncreateObjects(pass, messages);
}

void ConflictManager::UncreateObjects(uint32_t pass, MessageList& messages)
{
    // Nothing is deleted while open.
    CloseKept(nullptr);
    ReportLateCloses(messages);
    // After the commit the created items are the installed product.
    if (pass == 0 || committed_)
        return;
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
        KnownObject& object = it->second;
        if (object.passes.size() <= pass || !object.passes[pass].created)
            continue;
        PassState& entry = object.passes[pass];
        std::string working = BuildWorkingPath(pass, &object);
        entry.created = false;
        // Whatever lies behind a link is not ours to delete.
        if (!IsLinkFreeAt(pass, &object, MakesFile(entry.state) ? working : GetPathFolder(working),
                          MakesFile(entry.state))) {
            InstallResult refused = ThroughLink(working, "UncreateObjects");
            refused.severity = InstallResult::WARNING;
            messages.push_back(refused);
            continue;
        }
        if (MakesFile(entry.state) && !File::Delete(working.c_str()))
            messages.push_back(InstallResult::MakeWarning(
                FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)", Shown(working).c_str())));
        if (MakesFolder(entry.state) && !File::DeleteDirectory(working.c_str()))
            messages.push_back(InstallResult::MakeWarning(FormatLocalized(
                "{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)", Shown(working).c_str())));
    }
}

// ---- The commit --------------------------------------------------------------------

bool ConflictManager::ResolveConflicts(MessageList& messages)
{
    uint32_t last = GetLastPass();
    if (committed_) {
        // Only what is left of the removal.
        for (uint32_t pass = 0; pass <= last; ++pass)
            RemoveObjects(pass, messages);
        return true;
    }
    // A file open without delete sharing does not move, nor on Windows does
    // a folder above it. A placeholder that could not be closed fails as it
    // would have when made: nothing is moved.
    CloseKept(nullptr);
    if (ReportLateCloses(messages))
        return false;
    // Children before their folders: a folder moves with its new contents
    // already at their final names inside it. Planned whole first, so that
    // the journal can name every move before the first is made.
    std::vector<PlannedMove> moves;
    // Whether the removal will look for what the commit put in place.
    bool removes = false;
    std::string working, final;
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
        KnownObject& object = it->second;
        size_t committed = SIZE_MAX;
        for (size_t i = 0; i < object.passes.size(); ++i) {
            if (object.passes[i].removed)
                committed = SIZE_MAX;
            if (object.passes[i].created)
                committed = i;
            removes = removes || RemovesItem(object.passes[i].state);
        }
        if (committed == SIZE_MAX)
            continue;
        PlannedMove planned{&object, uint32_t(committed), ""};
        MovePaths(planned, &working, &final);
        if (!String::EqualNoCase(working.c_str(), final.c_str()))
            moves.push_back(std::move(planned));
    }
    NameTrash(moves);
    InstallResult journaled = OpenCommitJournal(moves);
    if (journaled.IsFailure()) {
        messages.push_back(journaled);
        return false;
    }

    // Each move done: its planned move and its step. Step 3 moves the old
    // item aside, 2 the new one after it, 1 a new one where nothing was.
    std::vector<std::pair<uint32_t, int>> renames;
    auto fromAndTo = [&](const std::pair<uint32_t, int>& rename, std::string* from, std::string* to) {
        const PlannedMove& planned = moves[rename.first];
        MovePaths(planned, &working, &final);
        *from = rename.second == 3 ? final : working;
        *to = rename.second == 3 ? planned.trash : final;
    };
    InstallResult r;
    for (uint32_t index = 0; index < moves.size(); ++index) {
        if (r.IsFailure())
            break;
        const PlannedMove& planned = moves[index];
        MovePaths(planned, &working, &final);
        auto move = [&](const std::string& from, const std::string& to, int step) {
            // An old item or a folder on the way swapped for a link since
            // planning: moving it would carry in what it points at. The
            // working file is the install's own; its attributes tell.
            uint32_t kind;
            if (!IsLinkFreeAt(planned.pass, planned.object, from, step == 3, &kind)) {
                r.Merge(ThroughLink(from, "ResolveConflicts"));
                return false;
            }
            if (MoveWithRetries(from, to, kind)) {
                renames.push_back({index, step});
                return true;
            }
            r.Merge(InstallResult::MakeError(
                FormatLocalized("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/%d)",
                                Shown(from).c_str(), Shown(to).c_str(), step)));
            return false;
        };
        if (!planned.trash.empty()) {
            if (!move(final, planned.trash, 3) || !move(working, final, 2))
                continue;
        } else if (!move(working, final, 1)) {
            continue;
        } else {
            KeepPlaced(planned.object, final);
        }
    }

    if (r.IsFailure()) {
        messages.push_back(r);
        bool undone = true;
        std::string from, to;
        for (size_t i = renames.size(); i-- > 0;) {
            fromAndTo(renames[i], &from, &to);
            const PlannedMove& planned = moves[renames[i].first];
            // Where the item moved is checked as its first move was: at its
            // folder's names before the commit.
            uint32_t kind;
            bool free = IsLinkFreeAt(planned.pass, planned.object, to, true, &kind);
            if (!free || !MoveWithRetries(to, from, kind)) {
                undone = false;
                messages.push_back(InstallResult::MakeWarning(
                    FormatLocalized("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                    Shown(to).c_str(), Shown(from).c_str())));
            }
        }
        // A move it could not undo, the next run tries again.
        CloseCommitJournal(undone);
        return false;
    }

    // Every planned move was made. An object's own names are all a name
    // change reads, and its folder's change later in the walk.
    for (const PlannedMove& planned : moves) {
        const std::string& workingName =
            planned.object->passes[std::min<size_t>(planned.pass, planned.object->passes.size() - 1)].name;
        ApplyNameChange(planned.object, std::string(workingName), LastComponent(*planned.object->key),
                        planned.trash.empty() ? "" : LastComponent(planned.trash));
    }
    // Only a removal asks where the commit put its items.
    if (removes)
        for (const PlannedMove& planned : moves)
            placed_[File::FoldName(BuildWorkingPath(planned.pass, planned.object).c_str())] = planned.object;
    committed_ = true;
    // From here an end is finished forward: the old items start to go.
    MarkCommitJournal(last);
    for (uint32_t pass = 0; pass <= last; ++pass)
        RemoveObjects(pass, messages);
    CloseCommitJournal(true);
    return true;
}

void ConflictManager::KeepPlaced(KnownObject* object, const std::string& final)
{
    // Nothing was moved aside: an old item planned there went away before
    // the commit, and what a removal would find at the final name now is
    // the item just moved in. Asked before the names change.
    for (uint32_t pass = 1; pass < object->passes.size(); ++pass) {
        PassState& entry = object->passes[pass];
        if (RemovesItem(entry.state) &&
            File::NamesEqual(BuildWorkingPathAtPassStart(pass, object).c_str(), final.c_str())) {
            entry.removed = true;
            g_installLog.AddLine(FormatText("Nothing was at %s to move aside: the item moved there stays.",
                                            Shown(final).c_str()));
        }
    }
}

void ConflictManager::NameTrash(std::vector<PlannedMove>& moves)
{
    // Nothing but the install's own items lies in a folder its placeholders
    // made, none of them yet at its final name: nothing there goes aside.
    std::vector<bool> inMadeFolder;
    std::map<std::string, int, ConflictKeyLess> movesIn;  // folder: items moved into it
    std::string working, final;
    for (const PlannedMove& planned : moves) {
        inMadeFolder.push_back(LiesInMadeFolder(planned.pass, planned.object));
        if (!inMadeFolder.back()) {
            MovePaths(planned, &working, &final);
            ++movesIn[GetPathFolder(final)];
        }
    }
    // Each lookup of a name that is not there reads the whole folder under
    // Wine: where two or more items move into a folder, one listing costs
    // less than a lookup of each final and trash name.
    std::map<std::string, FolderListing, ConflictKeyLess> listings;
    auto listingOf = [&](const std::string& folder) -> const FolderListing* {
        if (movesIn[folder] < 2 || !ListingsShowEveryName())
            return nullptr;
        auto found = listings.find(folder);
        if (found == listings.end()) {
            found = listings.emplace(folder, FolderListing()).first;
            ListFolder(StripTrailingSeparators(folder), &found->second);
        }
        return found->second.complete ? &found->second : nullptr;
    };
    // The items moved in before an old one goes aside take their names first.
    std::set<std::string> placedBefore;
    for (size_t i = 0; i < moves.size(); ++i) {
        PlannedMove& planned = moves[i];
        if (inMadeFolder[i])
            continue;
        MovePaths(planned, &working, &final);
        const FolderListing* listing = listingOf(GetPathFolder(final));
        // A link is asked for, as is a name a lookup reads as another: its
        // entry may not say what a lookup finds.
        auto isThere = [&](const std::string& path) {
            const std::string name = File::FoldName(LastComponent(path).c_str());
            if (listing && !listing->links.count(name) && !ConflictKeyAlias(path))
                return listing->names.count(name) != 0;
            return File::GetFileKind(path.c_str()) != FileKind::Missing;
        };
        if (isThere(final))
            planned.trash = MakeUniqueName(final, "Trash", [&](const std::string& candidate) {
                return placedBefore.count(File::FoldName(candidate.c_str())) != 0 || isThere(candidate);
            });
        placedBefore.insert(File::FoldName(final.c_str()));
    }
}

void ConflictManager::MovePaths(const PlannedMove& move, std::string* working, std::string* final) const
{
    *working = BuildWorkingPath(move.pass, move.object);
    *final = GetPathFolder(*working) + LastComponent(*move.object->key);
}

void ConflictManager::ApplyNameChange(KnownObject* object, const std::string& workingName,
                                      const std::string& finalName, const std::string& trashName)
{
    for (PassState& entry : object->passes) {
        if (!trashName.empty() && String::EqualNoCase(entry.name.c_str(), finalName.c_str()))
            entry.name = trashName;
        else if (String::EqualNoCase(entry.name.c_str(), workingName.c_str()))
            entry.name = finalName;
    }
}

bool ConflictManager::FindRemoval(uint32_t pass, const KnownObject& object, bool log, std::string* path,
                                  bool* file) const
{
    if (pass == 0 || object.passes.size() <= pass)
        return false;
    const PassState& entry = object.passes[pass];
    *file = RemovesFile(entry.state);
    if (entry.removed || !RemovesItem(entry.state))
        return false;
    // A replacement that was never made replaced nothing: the old item
    // (or what an earlier pass committed at that name) stays.
    if (entry.state != fileWillBeRemoved && entry.state != folderWillBeRemoved && !entry.created)
        return false;
    *path = BuildWorkingPathAtPassStart(pass, &object);
    // Two planned items that the disk holds as one: what was just put
    // there is the install's.
    auto placed = placed_.find(File::FoldName(path->c_str()));
    if (placed != placed_.end() && placed->second != &object) {
        if (log)
            g_installLog.AddLine(FormatText("Kept %s: this install has just put it there.", Shown(*path).c_str()));
        return false;
    }
    return true;
}

void ConflictManager::RemoveObjects(uint32_t pass, MessageList& messages)
{
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
        KnownObject& object = it->second;
        std::string path;
        bool file;
        if (!FindRemoval(pass, object, true, &path, &file))
            continue;
        // A folder that is a link goes as the link alone; a file must be
        // the one at its path, never what a link points at.
        // What the walk found at a file is what is deleted; a folder's walk
        // ends at its parent.
        uint32_t kind;
        if (!IsLinkFreeAtPassStart(pass, &object, file ? path : GetPathFolder(path), file, &kind))
            messages.push_back(ThroughLink(path, "RemoveObjects"));
        else if (DeleteWithRetries(path, file ? kind : FileKind::NotAsked))
            object.passes[pass].removed = true;
        else
            messages.push_back(InstallResult::MakeError(
                file ? FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)", Shown(path).c_str())
                     : FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)",
                                       Shown(path).c_str())));
    }
}

}  // namespace Vardmoor
