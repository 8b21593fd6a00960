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

// A rename that a folder traded for a link as it ran took elsewhere, and
// what it moved there (left) could not be put back.
InstallResult LeftAstray(const std::string& from, const std::string& left, const char* method)
{
    return InstallResult::MakeError(FormatLocalized(
        "Renaming \"%s\" went through a folder on its way that became a link as it ran: \"%s\" (or the item of "
        "that name where the link led) could not be put back and keeps that name; its own is \"%s\". "
        "{ContactTechSupport} (ConflictManager::%s/astray)",
        Shown(from).c_str(), Shown(left).c_str(), (GetPathFolder(Shown(left)) + LastComponent(from)).c_str(),
        method));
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
void LogMoveTry(bool again, const std::string& from, const std::string& to, int attempts, int elapsed)
{
    g_installLog.AddLine(again ? FormatText("Error moving %s to %s.  Will retry.  (%d attempt(s) in %dms)",
                                            from.c_str(), to.c_str(), attempts, elapsed)
                               : FormatText("Failed to move %s to %s.  (%d attempt(s) in %dms)", from.c_str(),
                                            to.c_str(), attempts, elapsed));
}

void LogDeleteTry(bool again, const std::string& path, int attempts, int elapsed)
{
    g_installLog.AddLine(again ? FormatText("Error deleting %s.  Will retry.  (%d attempt(s) in %dms)", path.c_str(),
                                            attempts, elapsed)
                               : FormatText("Failed to delete %s.  (%d attempt(s) in %dms)", path.c_str(), attempts,
                                            elapsed));
}

// A step on one item, with the retries: only a step the system refused
// (the item in use, a folder not yet empty) is tried again; nothing there,
// a link, or another item ends it at once, without a line.
template <typename Step, typename Line>
ItemOutcome StepWithRetries(uint32_t* budget, Step step, Line line)
{
    ItemOutcome outcome = ItemOutcome::failed;
    WithRetries(
        Budget(budget),
        [&] {
            outcome = step();
            return outcome == ItemOutcome::done;
        },
        [&] { return outcome == ItemOutcome::failed; }, line);
    return outcome;
}

// By path where no location folder holds the item: nothing there fails at
// once, as it always has.
ItemOutcome MoveByPath(const std::string& from, const std::string& to)
{
    if (from.empty() || to.empty() || File::GetFileKind(from.c_str()) == FileKind::Missing)
        return ItemOutcome::missing;
    return File::Move(from.c_str(), to.c_str()) ? ItemOutcome::done : ItemOutcome::failed;
}

ItemOutcome DeleteByPath(const std::string& path, uint32_t kind)
{
    if (path.empty() || kind == FileKind::Missing)
        return ItemOutcome::missing;
    bool gone = kind == FileKind::Directory ? File::DeleteDirectory(path.c_str()) : File::Delete(path.c_str());
    return gone ? ItemOutcome::done : ItemOutcome::failed;
}
}  // namespace

bool MoveFileWithRetry(const std::string& from, const std::string& to)
{
    return StepWithRetries(
               &g_moveBudget, [&] { return MoveByPath(from, to); },
               [&](bool again, int attempts, int elapsed) { LogMoveTry(again, from, to, attempts, elapsed); }) ==
           ItemOutcome::done;
}

bool DeleteFileWithRetry(const std::string& path)
{
    // The kind found decides the operation for every try.
    const uint32_t kind = path.empty() ? FileKind::Missing : File::GetFileKind(path.c_str());
    return StepWithRetries(
               &g_deleteBudget, [&] { return DeleteByPath(path, kind); },
               [&](bool again, int attempts, int elapsed) { LogDeleteTry(again, path, attempts, elapsed); }) ==
           ItemOutcome::done;
}

ItemOutcome ConflictManager::MoveStep(const Anchor& anchor, const std::string& from, const std::string& to,
                                      const ItemIdentity& expected, std::string* left)
{
    return StepWithRetries(
        &g_moveBudget,
        [&] {
            if (anchor.base.empty())
                return MoveByPath(from, to);
            const ItemBelow item{anchor.base.c_str(), anchor.resolved ? anchor.resolved->c_str() : nullptr,
                                 from.c_str(), expected.value ? &expected : nullptr};
            return File::MoveBelow(item, to.c_str(), left);
        },
        [&](bool again, int attempts, int elapsed) { LogMoveTry(again, from, to, attempts, elapsed); });
}

ItemOutcome ConflictManager::DeleteStep(const Anchor& anchor, const std::string& path, const ItemIdentity& expected,
                                        bool file, bool retry)
{
    auto step = [&] {
        if (anchor.base.empty())
            return DeleteByPath(path, File::GetFileKind(path.c_str()));
        const ItemBelow item{anchor.base.c_str(), anchor.resolved ? anchor.resolved->c_str() : nullptr, path.c_str(),
                             expected.value ? &expected : nullptr, file ? FileKind::Regular : FileKind::Directory,
                             !file};
        return File::DeleteBelow(item);
    };
    if (!retry)
        return step();
    return StepWithRetries(&g_deleteBudget, step, [&](bool again, int attempts, int elapsed) {
        LogDeleteTry(again, path, attempts, elapsed);
    });
}

ConflictManager::Anchor ConflictManager::AnchorAt(uint32_t pass, const KnownObject* object, bool atPassStart)
{
    Anchor anchor;
    // Below the run's location folders, or else below the destination the
    // run journals, which holds every item the journal names.
    if (const KnownObject* base = LinkBaseOf(object))
        anchor.base = atPassStart ? BuildWorkingPathAtPassStart(pass, base) : BuildWorkingPath(pass, base);
    else if (!journalFolder_.empty() && File::StartsWithName(object->key->c_str(), journalFolder_.c_str()))
        anchor.base = StripTrailingSeparators(journalFolder_);
    else
        return anchor;
    auto [known, added] = resolvedBases_.try_emplace(File::FoldName(anchor.base.c_str()));
    if (added && !ResolveFolder(anchor.base, &known->second))
        known->second.clear();
    if (!known->second.empty())
        anchor.resolved = &known->second;
    return anchor;
}

ItemIdentity ConflictManager::IdentityOf(const KnownObject& object, uint32_t pass)
{
    const PassState& entry = object.passes[pass];
    ItemIdentity identity;
    identity.value = entry.identity;
    identity.volume = entry.volume;
    identity.folder = KindAfterState(entry.state) == ObjectKind::folder;
    return identity;
}

ItemIdentity ConflictManager::RemovedIdentity(const KnownObject& object, uint32_t pass)
{
    for (uint32_t earlier = pass; earlier-- > 1;)
        if (object.passes[earlier].created)
            return IdentityOf(object, earlier);
    return IdentityOf(object, 0);
}

ItemIdentity ConflictManager::SeenRemoved(const KnownObject& object, uint32_t pass) const
{
    ItemIdentity removed = RemovedIdentity(object, pass);
    auto seen = oldSeen_.find(&object);
    return seen != oldSeen_.end() && seen->second == removed ? seen->second : removed;
}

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
    // What refused them goes into the install log entry too, as the
    // commit's ERROR does.
    const size_t before = messages.size();
    uint32_t last = GetLastPass();
    // Journaled before the first placeholder, so that an end from outside
    // while they are made leaves nothing the next run cannot take back.
    InstallResult journaled = BeginJournal(last);
    if (journaled.IsFailure()) {
        messages.push_back(journaled);
    } else {
        unsealedMade_ = 0;
        for (uint32_t pass = 0; pass <= last; ++pass)
            if (!CreateObjects(pass, messages))
                break;
        journaled = SealPlaceholders(last);
        if (journaled.IsFailure())
            messages.push_back(journaled);
    }
    for (size_t i = before; i < messages.size(); ++i)
        g_installLog.AddResult(messages[i]);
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
        if (entry.afterCommit || !(MakesFile(entry.state) || MakesFolder(entry.state)))
            continue;
        std::string working = BuildWorkingPath(pass, &object);
        const size_t index = PlaceholderStep(object, pass);
        if (entry.created)
            continue;
        InstallResult result;
        ItemIdentity made;
        // Whatever appeared at the working name since planning is not ours:
        // it is neither emptied nor written through, and its creation fails.
        // A file is made through the checked open, which asks the folders on
        // its way once; a folder's are asked here.
        if (MakesFolder(entry.state) && !IsLinkFreeAt(pass, &object, StripTrailingSeparators(GetPathFolder(working)))) {
            result = ThroughLink(working, "CreateObjects");
        } else if (MakesFile(entry.state)) {
            // A link swapped in on the way must not carry the new file outside.
            const KnownObject* base = LinkBaseOf(&object);
            InstallerFile file;
            result = file.Create(working, FileOpen::CreateNew, base ? BuildWorkingPath(pass, base) : std::string());
            if (result.IsFailure() && !IsLinkFreeAt(pass, &object, StripTrailingSeparators(GetPathFolder(working))))
                result = ThroughLink(working, "CreateObjects");
            // Ours once it exists, whatever its close says: the rollback
            // must find it.
            if (!result.IsFailure()) {
                entry.created = true;
                if (file.GetIOUnit() && File::GetOpenItemIdentity(file.GetIOUnit()->GetFile(), &made)) {
                    entry.identity = made.value;
                    entry.volume = made.volume;
                }
                if (kept_.size() < keptLimit_)
                    kept_[{&object, pass}].Take(file);
                else
                    result.Merge(file.Close());
            }
        } else {
            // Made relative to its folder reached as itself: a folder on the
            // way traded for a link as it is made must not have it made
            // where the link leads.
            Anchor anchor = AnchorAt(pass, &object);
            const ItemBelow folder{anchor.base.c_str(), anchor.resolved ? anchor.resolved->c_str() : nullptr,
                                   working.c_str(), nullptr, FileKind::Directory};
            const ItemOutcome outcome =
                anchor.base.empty()
                    ? (File::GetFileKind(working.c_str()) == FileKind::Missing &&
                               File::MakeDirectory(working.c_str(), false)
                           ? ItemOutcome::done
                           : ItemOutcome::failed)
                    : File::MakeFolderBelow(folder);
            if (outcome == ItemOutcome::elsewhere) {
                result = ThroughLink(working, "CreateObjects");
            } else if (outcome != ItemOutcome::done) {
                result = InstallResult::MakeError(FormatLocalized("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)",
                                                                  Shown(working).c_str()));
            } else {
                entry.created = true;
                if (!anchor.base.empty() && File::GetItemBelow(folder, nullptr, &made) == ItemOutcome::done) {
                    entry.identity = made.value;
                    entry.volume = made.volume;
                }
            }
        }
        // Journaled as made, sealed in small batches: a run ended while its
        // placeholders are made has every one known but the last few.
        if (entry.created && entry.identity && index != SIZE_MAX) {
            journal_.Append("made\t" + std::to_string(index) + "\t" + File::FormatItemIdentity(IdentityOf(object, pass)));
            entry.madeJournaled = true;
            if (++unsealedMade_ >= PlaceholdersPerSeal) {
                unsealedMade_ = 0;
                InstallResult sealed = journal_.Seal(nullptr, false);
                if (sealed.IsFailure()) {
                    messages.push_back(sealed);
                    return false;
                }
            }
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

std::string ConflictManager::Journaled(const std::string& path) const
{
    auto below = [&](const std::string& folder) {
        return path.size() > folder.size() && File::StartsWithName(path.c_str(), folder.c_str());
    };
    if (!journalFolder_.empty() && below(journalFolder_))
        return path.substr(journalFolder_.size());
    // Longest first: a location folder below another is its own anchor.
    for (const JournalAnchor& anchor : anchors_)
        if (below(anchor.folder))
            return "<" + std::to_string(anchor.number) + ">" + path.substr(anchor.folder.size());
    return std::string();
}

void ConflictManager::FindJournalAnchors()
{
    anchors_.clear();
    // Each location folder outside the journal's, or the nearest folder
    // above it that is there before the run: its path does not change, and
    // everything the run makes or moves for that location lies below it.
    std::set<std::string> folders;
    for (const auto& [key, object] : objects_) {
        if (!object.linkBoundary)
            continue;
        const KnownObject* at = &object;
        while (at && at->passes[0].state != folderIsHere)
            at = at->parent;
        if (!at || !at->parent)
            continue;
        const std::string folder = EnsureTrailingChar(*at->key, '\\');
        if (!File::StartsWithName(folder.c_str(), journalFolder_.c_str()) &&
            !File::StartsWithName(journalFolder_.c_str(), folder.c_str()))
            folders.insert(folder);
    }
    for (const std::string& folder : folders)
        anchors_.push_back({folder, anchors_.size() + 1});
    std::sort(anchors_.begin(), anchors_.end(),
              [](const JournalAnchor& a, const JournalAnchor& b) { return a.folder.size() > b.folder.size(); });
}

namespace {
// The placeholders a journal lists, in the order they are made: the passes
// in turn, each in key order, as CreateAllObjects makes them.
template <typename Visit>
void ForEachPlaceholder(const ObjectMap& objects, uint32_t last, Visit visit)
{
    for (uint32_t pass = 1; pass <= last; ++pass)
        for (const auto& [key, object] : objects) {
            if (object.passes.size() <= pass)
                continue;
            const PassState& entry = object.passes[pass];
            if (!entry.afterCommit && (MakesFile(entry.state) || MakesFolder(entry.state)))
                visit(pass, object);
        }
}

// What the parts after the first can add for an object at most: a made
// line, a move line (three paths, a trash name longer by its number) and a
// removal line a pass, with their identities.
int64_t LaterLinesBound(const KnownObject& object, size_t path)
{
    // Identities of up to 60 characters; a removal's done line.
    int64_t bound = 96 + 3 * int64_t(path) + 200;
    for (const PassState& entry : object.passes)
        if (RemovesItem(entry.state))
            bound += int64_t(path) + 96;
    return bound;
}
}  // namespace

InstallResult ConflictManager::BeginJournal(uint32_t last)
{
    if (destination_.empty() || committed_ || journal_.IsOpen())
        return {};
    // A destination not made yet is journaled in the nearest folder above
    // it that is there, holding that folder's lock for the path below it:
    // two runs into it meet there, and runs into its siblings do not.
    journalFolder_ = NearestFolder(destination_);
    if (journalFolder_.empty())
        return {};
    if (!File::NamesEqual(journalFolder_.c_str(), destination_.c_str())) {
        std::string resolved;
        ItemIdentity identity;
        if (ResolveFolder(StripTrailingSeparators(journalFolder_), &resolved))
            GetFolderIdentity(resolved, &identity);
        InstallResult locked = HoldDestinationLock(StripTrailingSeparators(resolved), identity, nullptr, nullptr,
                                                   destination_.substr(journalFolder_.size()));
        if (locked.IsFailure()) {
            journalFolder_.clear();
            return locked;
        }
    }
    FindJournalAnchors();
    InstallResult opened = journal_.Open(journalFolder_);
    if (opened.IsFailure()) {
        journalFolder_.clear();
        return opened;
    }
    for (const JournalAnchor& anchor : anchors_) {
        std::string resolved;
        ItemIdentity identity;
        if (!ResolveFolder(StripTrailingSeparators(anchor.folder), &resolved))
            resolved = StripTrailingSeparators(anchor.folder);
        resolved = StripTrailingSeparators(resolved);
        GetFolderIdentity(resolved, &identity);
        identity.seen = false;
        journal_.Append("anchor\t" + std::to_string(anchor.number) + "\t" + resolved + "\t" +
                        (identity.value ? File::FormatItemIdentity(identity) : std::string()));
    }
    // Refused before anything is made where the whole journal could pass
    // what a later run reads.
    int64_t bound = 0;
    std::string text;
    placeholderSteps_.clear();
    ForEachPlaceholder(objects_, last, [&](uint32_t pass, const KnownObject& object) {
        const std::string relative = Journaled(BuildWorkingPath(pass, &object));
        if (relative.empty())
            return;
        const size_t step = placeholderSteps_.size();
        placeholderSteps_[{&object, pass}] = step;
        text = std::string("place\t") + (MakesFolder(object.passes[pass].state) ? "D" : "F") + "\t" + relative;
        bound += int64_t(text.size()) + 2 + LaterLinesBound(object, relative.size() + 16);
        journal_.Append(text);
    });
    for (const auto& [key, object] : objects_)
        if (!Journaled(key).empty() && std::any_of(object.passes.begin(), object.passes.end(),
                                                   [](const PassState& entry) { return RemovesItem(entry.state); }))
            bound += LaterLinesBound(object, key.size() + 16);
    if (bound > CommitJournalBound()) {
        journal_.Keep();
        return InstallResult::MakeError(FormatLocalized(
            "The install's journal would pass %u MiB: it plans too many items in %s for one run. "
            "{ContactTechSupport} (ConflictManager::CreateObjects/journal)",
            unsigned((CommitJournalBound() + (1 << 20) - 1) >> 20), Shown(destination_).c_str()));
    }
    InstallResult sealed = journal_.Seal(CommitMark::Placed);
    if (sealed.IsFailure())
        journal_.Keep();
    return sealed;
}

InstallResult ConflictManager::SealPlaceholders(uint32_t last)
{
    if (!journal_.IsOpen())
        return {};
    ForEachPlaceholder(objects_, last, [&](uint32_t pass, const KnownObject& object) {
        const PassState& entry = object.passes[pass];
        const size_t index = PlaceholderStep(object, pass);
        if (index != SIZE_MAX && entry.created && entry.identity && !entry.madeJournaled)
            journal_.Append("made\t" + std::to_string(index) + "\t" +
                            File::FormatItemIdentity(IdentityOf(object, pass)));
    });
    return journal_.Seal(CommitMark::MadeAll);
}

size_t ConflictManager::PlaceholderStep(const KnownObject& object, uint32_t pass) const
{
    if (!journal_.IsOpen())
        return SIZE_MAX;
    auto step = placeholderSteps_.find({&object, pass});
    return step == placeholderSteps_.end() ? SIZE_MAX : step->second;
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
    const size_t before = messages.size();
    for (uint32_t pass = GetLastPass() + 1; pass-- > 0;)
        UncreateObjects(pass, messages);
    // Taken back whole, the run leaves nothing for the next one; else the
    // journal stays, with the steps taken, and the next run takes back what
    // is left once the folders are themselves again.
    if (!committed_ && journal_.IsOpen()) {
        if (messages.size() == before && !movesLeft_) {
            journal_.Finish();
        } else {
            InstallResult sealed = journal_.Seal(nullptr);
            if (sealed.IsFailure())
                messages.push_back(sealed);
            journal_.Keep();
        }
    }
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
        const bool file = MakesFile(entry.state);
        // Only the placeholder it made: whatever lies behind a link, or was
        // put at its name since, is not ours to delete.
        InstallResult left;
        switch (DeleteStep(AnchorAt(pass, &object), working, IdentityOf(object, pass), file, false)) {
        case ItemOutcome::done:
        case ItemOutcome::missing: {
            // One deleted is journaled as done, as the next run's recovery
            // journals it.
            const size_t step = PlaceholderStep(object, pass);
            if (step != SIZE_MAX)
                journal_.Append("done\tp " + std::to_string(step));
            break;
        }
        case ItemOutcome::elsewhere:
            left = InstallResult::MakeWarning(FormatLocalized(
                "\"%s\" stays: a folder on its way is reached through a link, which the installer does not "
                "follow. (ConflictManager::UncreateObjects/link)",
                Shown(working).c_str()));
            break;
        case ItemOutcome::other:
            left = InstallResult::MakeWarning(FormatLocalized(
                "\"%s\" is not what this install made there: it stays. (ConflictManager::UncreateObjects/other)",
                Shown(working).c_str()));
            break;
        case ItemOutcome::failed:
            left = InstallResult::MakeWarning(FormatLocalized(
                file ? "{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)"
                     : "{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)",
                Shown(working).c_str()));
            break;
        }
        if (!left.message.empty()) {
            g_installLog.AddResult(left);
            messages.push_back(left);
        }
    }
}

// ---- The commit --------------------------------------------------------------------

namespace {
InstallResult NotItsItem(const std::string& path, const char* method)
{
    return InstallResult::MakeError(
        FormatLocalized("\"%s\" is not the item this install planned for: it stays. (ConflictManager::%s/other)",
                        Shown(path).c_str(), method));
}
}  // namespace

bool ConflictManager::ResolveConflicts(MessageList& messages)
{
    uint32_t last = GetLastPass();
    if (committed_) {
        // Only what is left of the removal.
        bool removed = true;
        for (uint32_t pass = 0; pass <= last; ++pass)
            removed = RemoveObjects(pass, messages) && removed;
        removalLeft_ = !removed;
        if (!removalLeft_ && !writesAfterCommit_)
            journal_.Finish();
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
    InstallResult prepared = PrepareMoves(moves, last);
    if (prepared.IsFailure()) {
        messages.push_back(prepared);
        g_installLog.AddResult(prepared);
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
    // What each step moves: the old item the commit found, or its own.
    auto movedBy = [&](const PlannedMove& planned, int step) {
        return step == 3 ? IdentityOf(*planned.object, 0) : IdentityOf(*planned.object, planned.pass);
    };
    InstallResult r;
    size_t failedMove = SIZE_MAX;
    for (uint32_t index = 0; index < moves.size(); ++index) {
        if (r.IsFailure())
            break;
        const PlannedMove& planned = moves[index];
        MovePaths(planned, &working, &final);
        auto move = [&](const std::string& from, const std::string& to, int step) {
            // An old item or a folder on the way swapped for a link since
            // planning, or another item put there: moving it would carry
            // in what it points at, or what is not the install's.
            failedMove = index;
            std::string left;
            switch (MoveStep(AnchorAt(planned.pass, planned.object), from, to, movedBy(planned, step), &left)) {
            case ItemOutcome::done:
                renames.push_back({index, step});
                failedMove = SIZE_MAX;
                return true;
            case ItemOutcome::elsewhere:
                r.Merge(left.empty() ? ThroughLink(from, "ResolveConflicts")
                                     : LeftAstray(from, left, "ResolveConflicts"));
                return false;
            case ItemOutcome::other:
                r.Merge(NotItsItem(from, "ResolveConflicts"));
                return false;
            default:
                r.Merge(InstallResult::MakeError(FormatLocalized(
                    "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/%d)",
                    Shown(from).c_str(), Shown(to).c_str(), step)));
                return false;
            }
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
    // Every planned move was made. An object's own names are all a name
    // change reads, and its folder's change later in the walk. The removal
    // begins only once the journal says where each item it deletes lies
    // now; where that cannot be sealed, the names go back and so does every
    // move.
    std::vector<std::vector<std::string>> names;
    if (!r.IsFailure()) {
        for (const PlannedMove& planned : moves) {
            if (journal_.IsOpen()) {
                names.emplace_back();
                for (const PassState& entry : planned.object->passes)
                    names.back().push_back(entry.name);
            }
            const std::string& workingName =
                planned.object->passes[std::min<size_t>(planned.pass, planned.object->passes.size() - 1)].name;
            ApplyNameChange(planned.object, std::string(workingName), LastComponent(*planned.object->key),
                            planned.trash.empty() ? "" : LastComponent(planned.trash));
        }
        // Only a removal asks where the commit put its items.
        if (removes)
            for (const PlannedMove& planned : moves)
                placed_[File::FoldName(BuildWorkingPath(planned.pass, planned.object).c_str())] = planned.object;
        r = SealRemoval(last);
        if (r.IsFailure()) {
            placed_.clear();
            for (size_t i = 0; i < names.size(); ++i)
                for (size_t pass = 0; pass < names[i].size(); ++pass)
                    moves[i].object->passes[pass].name = std::move(names[i][pass]);
        }
    }

    if (r.IsFailure()) {
        messages.push_back(r);
        g_installLog.AddResult(r);
        // Each planned move as undone whole (or never made) until one of its
        // renames cannot be undone.
        std::vector<bool> undone(moves.size(), true);
        std::string from, to;
        for (size_t i = renames.size(); i-- > 0;) {
            fromAndTo(renames[i], &from, &to);
            const PlannedMove& planned = moves[renames[i].first];
            // Where the item moved is found as its first move found it: at
            // its folder's names before the commit, and as itself.
            std::string astray;
            if (MoveStep(AnchorAt(planned.pass, planned.object), to, from, movedBy(planned, renames[i].second),
                         &astray) != ItemOutcome::done) {
                undone[renames[i].first] = false;
                movesLeft_ = true;
                InstallResult left =
                    astray.empty() ? InstallResult::MakeWarning(FormatLocalized(
                                         "{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                         Shown(to).c_str(), Shown(from).c_str()))
                                   : LeftAstray(to, astray, "ResolveConflicts/rollback");
                g_installLog.AddResult(left);
                messages.push_back(left);
            }
        }
        // Journaled as the next run's recovery journals its steps, so that
        // where anything is left it takes back only what is: a move undone
        // here is never undone again there. The one that failed may have
        // moved something: the next run checks it by its identities.
        if (journal_.IsOpen()) {
            size_t step = 0;
            for (size_t i = 0; i < moves.size(); ++i) {
                MovePaths(moves[i], &working, &final);
                if (Journaled(final).empty())
                    continue;
                if (undone[i] && i != failedMove) {
                    journal_.Append("done\tm " + std::to_string(step));
                    journal_.Append("done\to " + std::to_string(step));
                }
                ++step;
            }
        }
        return false;
    }

    committed_ = true;
    bool removed = true;
    for (uint32_t pass = 0; pass <= last; ++pass)
        removed = RemoveObjects(pass, messages) && removed;
    // What the removal could not delete, the next run deletes; the files
    // written after the commit keep the journal open until the run ends.
    removalLeft_ = !removed;
    writesAfterCommit_ = false;
    for (const auto& [key, object] : objects_)
        if (!Journaled(key).empty())
            for (const PassState& entry : object.passes)
                writesAfterCommit_ = writesAfterCommit_ || entry.afterCommit;
    if (removalLeft_)
        journal_.Keep();
    else if (!writesAfterCommit_)
        journal_.Finish();
    return true;
}

void ConflictManager::NoteWorkingFileMade(uint32_t pass, const std::string& path, FileHandle* file)
{
    auto* object = const_cast<KnownObject*>(FindObject(path));
    ItemIdentity made;
    if (!object || object->passes.size() <= pass || !object->passes[pass].created || committed_ ||
        !File::GetOpenItemIdentity(file, &made) || made == IdentityOf(*object, pass))
        return;
    object->passes[pass].identity = made.value;
    object->passes[pass].volume = made.volume;
    if (!journal_.IsOpen() || Journaled(BuildWorkingPath(pass, object)).empty())
        return;
    const size_t found = PlaceholderStep(*object, pass);
    if (found == SIZE_MAX)
        return;
    journal_.Append("made\t" + std::to_string(found) + "\t" + File::FormatItemIdentity(IdentityOf(*object, pass)));
    // A failed seal fails every later one: the commit moves nothing then.
    journal_.Seal(nullptr);
}

InstallResult ConflictManager::NoteWrittenAfterCommit(const std::string& working, FileHandle* file)
{
    ItemIdentity made;
    const std::string relative = Journaled(working);
    if (!journal_.IsOpen() || !committed_ || relative.empty())
        return {};
    if (file && !File::GetOpenItemIdentity(file, &made))
        return InstallResult::MakeError(FormatLocalized(
            "{ErrorWriting%s} {ContactTechSupport} (ConflictManager::NoteWrittenAfterCommit)", Shown(working).c_str()));
    // Its outputs write it after this: known by its volume and index.
    made.seen = false;
    journal_.Append("after\t" + relative + "\t" + (file ? File::FormatItemIdentity(made) : std::string()));
    return journal_.Seal(nullptr);
}

void ConflictManager::EndRun()
{
    if (committed_ && !removalLeft_)
        journal_.Finish();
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

bool ConflictManager::RemoveObjects(uint32_t pass, MessageList& messages)
{
    bool removed = true;
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
        KnownObject& object = it->second;
        std::string path;
        bool file;
        if (!FindRemoval(pass, object, true, &path, &file))
            continue;
        // The item the commit moved aside or found there, as itself: a
        // folder that is a link goes as the link alone, and what lies at the
        // name now that is not that item stays.
        switch (DeleteStep(AnchorAt(pass, &object, true), path, SeenRemoved(object, pass), file)) {
        case ItemOutcome::done:
            object.passes[pass].removed = true;
            break;
        case ItemOutcome::other:
            object.passes[pass].removed = true;
            g_installLog.AddLine(
                FormatText("Kept %s: it is not the item this install removes.", Shown(path).c_str()));
            break;
        case ItemOutcome::elsewhere:
            removed = false;
            messages.push_back(ThroughLink(path, "RemoveObjects"));
            break;
        default:
            removed = false;
            messages.push_back(InstallResult::MakeError(
                file ? FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)", Shown(path).c_str())
                     : FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)",
                                       Shown(path).c_str())));
            break;
        }
        // Journaled as done, so that no later run deletes again what took
        // the name or the id since; sealed in small batches.
        auto step = removalSteps_.find({&object, pass});
        if (object.passes[pass].removed && journal_.IsOpen() && step != removalSteps_.end()) {
            journal_.Append("done\tr " + std::to_string(step->second));
            if (++unsealedSteps_ >= RemovalStepsPerSeal ? !SealRemovalSteps(messages)
                                                        : !SealRemovalStep(messages))
                return false;
        }
    }
    return SealRemovalSteps(messages) && removed;
}

bool ConflictManager::SealRemovalStep(MessageList& messages)
{
    InstallResult sealed = journal_.Seal(nullptr, false);
    if (!sealed.IsFailure())
        return true;
    messages.push_back(sealed);
    return false;
}

bool ConflictManager::SealRemovalSteps(MessageList& messages)
{
    if (unsealedSteps_ == 0 || !journal_.IsOpen())
        return true;
    unsealedSteps_ = 0;
    InstallResult sealed = journal_.Seal(nullptr);
    if (!sealed.IsFailure())
        return true;
    // Nothing more is deleted that the journal could not tell was.
    messages.push_back(sealed);
    return false;
}

InstallResult ConflictManager::PrepareMoves(const std::vector<PlannedMove>& moves, uint32_t last)
{
    // The old items as they are now, before anything moves: the old item at
    // each final name the commit moves aside, and each item a removal
    // deletes where it lies.
    // An old item to move aside that is reached through a link fails the
    // commit here, before anything moves; one to remove is refused when its
    // removal comes, as every removal's failure is.
    auto identify = [&](KnownObject& object, uint32_t pass, const std::string& path, bool atPassStart) {
        Anchor anchor = AnchorAt(pass, &object, atPassStart);
        if (anchor.base.empty())
            return InstallResult();
        ItemIdentity found;
        const ItemBelow item{anchor.base.c_str(), anchor.resolved ? anchor.resolved->c_str() : nullptr, path.c_str()};
        ItemOutcome outcome = File::GetItemBelow(item, nullptr, &found);
        if (outcome == ItemOutcome::elsewhere && !atPassStart)
            return ThroughLink(path, "ResolveConflicts");
        if (outcome == ItemOutcome::done) {
            object.passes[0].identity = found.value;
            object.passes[0].volume = found.volume;
            oldSeen_[&object] = found;
        }
        return InstallResult();
    };
    std::string working, final;
    for (const PlannedMove& planned : moves)
        if (!planned.trash.empty()) {
            MovePaths(planned, &working, &final);
            InstallResult found = identify(*planned.object, planned.pass, final, false);
            if (found.IsFailure())
                return found;
        }
    for (auto& [key, object] : objects_) {
        if (object.passes[0].identity || object.passes[0].state == nothingIsHere)
            continue;
        for (uint32_t pass = 1; pass < object.passes.size(); ++pass) {
            if (RemovedIdentity(object, pass).value != object.passes[0].identity)
                break;  // a placeholder made since takes the old item's place
            const PassState& entry = object.passes[pass];
            if (!entry.removed && RemovesItem(entry.state)) {
                InstallResult found = identify(object, pass, BuildWorkingPathAtPassStart(pass, &object), true);
                if (found.IsFailure())
                    return found;
                break;
            }
        }
    }
    if (!journal_.IsOpen())
        return {};
    for (const PlannedMove& planned : moves) {
        MovePaths(planned, &working, &final);
        const std::string relative = Journaled(final);
        if (relative.empty())
            continue;
        auto identity = [&](uint32_t pass) {
            if (!planned.object->passes[pass].identity)
                return std::string();
            auto seen = oldSeen_.find(planned.object);
            if (pass == 0 && seen != oldSeen_.end())
                return File::FormatItemIdentity(seen->second);
            // A new file is written and closed by now, and nothing of the
            // run writes it again: what is seen of it tells a rollback an
            // edit made to it since.
            ItemIdentity made = IdentityOf(*planned.object, pass), found;
            Anchor anchor = AnchorAt(planned.pass, planned.object);
            if (pass != 0 && !made.folder && !anchor.base.empty() &&
                File::GetItemBelow(ItemBelow{anchor.base.c_str(), anchor.resolved ? anchor.resolved->c_str() : nullptr,
                                             working.c_str(), &made, FileKind::Regular},
                                   nullptr, &found) == ItemOutcome::done)
                made = found;
            return File::FormatItemIdentity(made);
        };
        journal_.Append("move\t" + Journaled(working) + "\t" + relative + "\t" + Journaled(planned.trash) + "\t" +
                        identity(planned.pass) + "\t" + (planned.trash.empty() ? std::string() : identity(0)));
    }
    return journal_.Seal(CommitMark::Moves);
}

InstallResult ConflictManager::SealRemoval(uint32_t last)
{
    if (!journal_.IsOpen())
        return {};
    removalSteps_.clear();
    unsealedSteps_ = 0;
    for (uint32_t pass = 1; pass <= last; ++pass)
        for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
            std::string path;
            bool file;
            const ItemIdentity removed = RemovedIdentity(it->second, pass);
            if (removed.value && FindRemoval(pass, it->second, false, &path, &file) && !Journaled(path).empty()) {
                removalSteps_[{&it->second, pass}] = removalSteps_.size();
                journal_.Append("remove\t" + Journaled(path) + "\t" + File::FormatItemIdentity(SeenRemoved(it->second, pass)));
            }
        }
    return journal_.Seal(CommitMark::Committed);
}

}  // namespace Vardmoor
