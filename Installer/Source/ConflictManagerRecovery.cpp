// Finishing a run that was ended from outside, before this run plans: from
// the journals that records of this program name in the destination, each
// run's removal is finished or the run rolled back, acting only on the
// items each journal names by their identities.
#include "ConflictManager.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "App/InstallLog.h"
#include "App/InstallerUtilities.h"
#include "CommitJournal.h"
#include "InstallerStrings.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

bool ListEntry(FileEntry* entry)
{
    auto* listing = static_cast<FolderListing*>(entry->userArgument);
    listing->entries.push_back(
        {entry->name, entry->isDirectory != 0, entry->isLink != 0, entry->shortName ? entry->shortName : ""});
    listing->names.insert(File::FoldName(entry->name));
    if (entry->shortName && *entry->shortName)
        listing->names.insert(File::FoldName(entry->shortName));
    if (entry->isLink) {
        listing->links.insert(File::FoldName(entry->name));
        if (entry->shortName && *entry->shortName)
            listing->links.insert(File::FoldName(entry->shortName));
    }
    return true;
}

void Note(const char* format, const std::string& path, const std::string& other = "",
          const std::string& third = "")
{
    g_installLog.AddLine(FormatText(format, ToBackslashes(path).c_str(), ToBackslashes(other).c_str(),
                                    ToBackslashes(third).c_str()));
}

// A path below the destination as a journal holds it: plain names, none
// that the file system would read as another.
bool IsPlainRelativePath(const std::string& path)
{
    if (path.empty() || path.find_first_of(":/") != std::string::npos)
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('\\', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == ".." || part.back() == '.' || part.back() == ' ')
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// What a sealed journal says, part by part.
struct Journal {
    struct Anchor {
        std::string folder;  // resolved, without a trailing '\'
        ItemIdentity identity;
        bool used = false;   // a path of the journal lies below it
    };
    std::vector<Anchor> anchors;  // by number, from 1
    struct Placeholder {
        bool folder;
        std::string path;
        ItemIdentity made;  // no value where it was not made, or the part that says so is not sealed
    };
    std::vector<Placeholder> placeholders;
    bool made = false;
    struct Move {
        std::string working, final, trash;
        ItemIdentity made, old;
    };
    std::vector<Move> moves;
    bool moved = false;
    struct Removal {
        std::string path;
        ItemIdentity identity;
    };
    std::vector<Removal> removals;
    bool committed = false;
    std::vector<Removal> written;  // the files written after the commit, at their working names
    std::set<std::string> done;    // the steps taken since ("r 3", "m 0", ...)
};

// A step's name in the journal's done lines: its kind and its index.
std::string Step(char kind, size_t index)
{
    return std::string(1, kind) + " " + std::to_string(index);
}

// A path as a journal holds it: below the journal's folder, or "<n>" and
// the rest below anchor n.
bool IsJournalPath(const std::string& path, Journal& journal)
{
    if (path.empty() || path[0] != '<')
        return IsPlainRelativePath(path);
    size_t close = path.find('>');
    if (close == std::string::npos || close < 2 || close > 4)
        return false;
    char* end = nullptr;
    unsigned long n = std::strtoul(path.c_str() + 1, &end, 10);
    if (end != path.c_str() + close || n < 1 || n > journal.anchors.size() ||
        !IsPlainRelativePath(path.substr(close + 1)))
        return false;
    journal.anchors[n - 1].used = true;
    return true;
}

// Only a journal as this program writes it: every line of its part, every
// part ended by its mark.
bool ParseJournal(const CommitJournalText& text, Journal* journal)
{
    const std::vector<std::string_view>& lines = text.lines;
    if (lines.empty() || lines[0] != CommitMark::Header)
        return false;
    int part = 0;  // 0 placeholders, 1 made, 2 moves, 3 removal, 4 done
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        std::vector<std::string> f = SplitJournalFields(line);
        if (part == 0 && line == CommitMark::Placed) {
            part = 1;
        } else if (part == 0 && f.size() == 4 && f[0] == "anchor" &&
                   f[1] == std::to_string(journal->anchors.size() + 1) && File::IsAbsolutePath(f[2].c_str()) &&
                   f[2].find_first_of("\t/") == std::string::npos) {
            Journal::Anchor anchor{f[2], {}, false};
            if (!f[3].empty() && !File::ParseItemIdentity(f[3], &anchor.identity))
                return false;
            journal->anchors.push_back(anchor);
        } else if (part == 0 && f.size() == 3 && f[0] == "place" && (f[1] == "F" || f[1] == "D") &&
                   IsJournalPath(f[2], *journal)) {
            journal->placeholders.push_back({f[1] == "D", f[2], {}});
        } else if (part >= 1 && f.size() == 2 && f[0] == "done" && f[1].size() >= 3 &&
                   std::strchr("rmopak", f[1][0]) && f[1][1] == ' ' &&
                   f[1].find_first_not_of("0123456789", 2) == std::string::npos) {
            journal->done.insert(f[1]);
        } else if (part == 1 && line == CommitMark::MadeAll) {
            journal->made = true;
            part = 2;
        } else if ((part == 1 || part == 2) && f.size() == 3 && f[0] == "made") {
            // After its mark, a placeholder an output made anew, before any move.
            char* end = nullptr;
            unsigned long n = std::strtoul(f[1].c_str(), &end, 10);
            ItemIdentity made;
            if (!end || *end || f[1].empty() || n >= journal->placeholders.size() ||
                !File::ParseItemIdentity(f[2], &made) || made.folder != journal->placeholders[n].folder)
                return false;
            journal->placeholders[n].made = made;
        } else if (part == 2 && line == CommitMark::Moves) {
            journal->moved = true;
            part = 3;
        } else if (part == 2 && f.size() == 6 && f[0] == "move") {
            Journal::Move move{f[1], f[2], f[3], {}, {}};
            if (!IsJournalPath(move.working, *journal) || !IsJournalPath(move.final, *journal) ||
                (!move.trash.empty() && !IsJournalPath(move.trash, *journal)) ||
                (!f[4].empty() && !File::ParseItemIdentity(f[4], &move.made)) ||
                (!f[5].empty() && !File::ParseItemIdentity(f[5], &move.old)))
                return false;
            journal->moves.push_back(move);
        } else if (part == 3 && line == CommitMark::Committed) {
            journal->committed = true;
            part = 4;
        } else if (part == 4 && f.size() == 3 && f[0] == "after") {
            Journal::Removal written{f[1], {}};
            if (!IsJournalPath(written.path, *journal) ||
                (!f[2].empty() && !File::ParseItemIdentity(f[2], &written.identity)))
                return false;
            // Its identity, once made, takes the place of its name alone.
            auto& list = journal->written;
            if (!list.empty() && list.back().path == written.path)
                list.back() = written;
            else
                list.push_back(written);
        } else if (part == 3 && f.size() == 3 && f[0] == "remove") {
            Journal::Removal removal{f[1], {}};
            if (!IsJournalPath(removal.path, *journal) || !File::ParseItemIdentity(f[2], &removal.identity))
                return false;
            journal->removals.push_back(removal);
        } else {
            return false;
        }
    }
    return part >= 1;
}

// An item lies on the volume of the folder it is journaled below: the serial
// its identity was journaled with is that folder's then, read as the
// folder's now (volumes: the journal's folder's, then each anchor's; 0 where
// it is not known), so that a drive letter mapped since under Wine, which
// gives the volume another serial, leaves every item the run's own.
void OnVolumesNow(Journal& journal, const std::vector<uint32_t>& volumes)
{
    auto on = [&](const std::string& path, ItemIdentity& identity) {
        const size_t root = path.empty() || path[0] != '<' ? 0 : std::strtoul(path.c_str() + 1, nullptr, 10);
        if (identity.value && root < volumes.size() && volumes[root])
            identity.volume = volumes[root];
    };
    for (Journal::Placeholder& placeholder : journal.placeholders)
        on(placeholder.path, placeholder.made);
    for (Journal::Move& move : journal.moves) {
        on(move.final, move.made);
        on(move.final, move.old);
    }
    for (Journal::Removal& removal : journal.removals)
        on(removal.path, removal.identity);
    for (Journal::Removal& written : journal.written)
        on(written.path, written.identity);
}

// How many steps are journaled between two seals that reach the disk: each
// step is sealed as taken, which a process ended from outside keeps, and a
// power cut loses at most these, each still checked by its identity and what
// was seen of it when tried again; a flush of the journal and the registry
// for every step would cost more than the step.
constexpr size_t StepsPerSeal = 32;

// One ended run's journal, finished below its destination.
class Finisher {
public:
    Finisher(const std::string& folder, const std::string& resolved, const Journal& journal,
             CommitJournalWriter& writer)
        : folder_(folder), resolved_(resolved), journal_(journal), writer_(writer)
    {
    }

    // False when a step of the rollback failed: the journal stays.
    bool RollBack();
    // False when something was left to delete: the journal stays.
    bool FinishRemoval();
    // Seals the steps taken since the last seal; false (with the error) when
    // that fails.
    bool SealSteps();
    InstallResult Error() const { return error_; }
    // The final names (as the journal has them) whose new items stayed, their
    // old ones gone.
    const std::vector<std::string>& KeptNew() const { return keptNew_; }
    // The placeholders past the first one missing of a run ended while it
    // made them, which stay (as the journal has them), and that first one.
    const std::vector<std::string>& PlaceholdersLeft() const { return placeholdersLeft_; }
    const std::string& FirstMissing() const { return firstMissing_; }
    // The old items that stay at their trash names, as the final names they
    // would go back to hold what the run did not put there, and those names.
    const std::vector<std::string>& SetAsideLeft() const { return setAsideLeft_; }
    const std::vector<std::string>& TakenFinals() const { return takenFinals_; }
    // What stays at a working or trash name as it is not the run's, or holds
    // what is not.
    const std::vector<std::string>& OthersLeft() const { return othersLeft_; }

private:
    // Anchored to the journal's folder, or to the anchor the path lies below.
    // What is found where no item is expected is looked for in its folder
    // itself too: each such lookup decides a step the journal then calls
    // done.
    ItemBelow At(const std::string& path, const ItemIdentity* expected, uint32_t kind = FileKind::NotAsked) const
    {
        ItemBelow item{folder_.c_str(), resolved_.c_str(), path.c_str(), expected, kind};
        for (const Journal::Anchor& anchor : journal_.anchors)
            if (path.size() > anchor.folder.size() && path.compare(0, anchor.folder.size(), anchor.folder) == 0 &&
                path[anchor.folder.size()] == '\\') {
                item = ItemBelow{anchor.folder.c_str(), anchor.folder.c_str(), path.c_str(), expected, kind};
                break;
            }
        item.inItsFolder = true;
        return item;
    }
    // The full path of a path as the journal names it.
    std::string Full(const std::string& path) const
    {
        if (path.empty() || path[0] != '<')
            return folder_ + path;
        size_t close = path.find('>');
        return journal_.anchors[std::strtoul(path.c_str() + 1, nullptr, 10) - 1].folder + "\\" +
               path.substr(close + 1);
    }
    bool Fail(const char* format, const std::string& path, const std::string& other = "")
    {
        error_ = InstallResult::MakeError(
            FormatLocalized(format, ToBackslashes(path).c_str(), ToBackslashes(other).c_str()));
        return false;
    }
    bool ThroughLink(const std::string& path)
    {
        return Fail("\"%s\" is reached through a link, which the installer does not follow: nothing further of "
                    "the installation that was ended is finished. (ConflictManager::BeginRecovery/link)",
                    path);
    }
    bool Done(const std::string& step) const { return journal_.done.count(step) != 0; }
    // Where an item the journal names lies now: below a new folder kept at
    // its final name, there (the longest such folder's).
    std::string Now(const std::string& relative) const;
    // Whether the new folder the run moved to final holds an entry that is
    // none of the run's own (named by the journal at its working path).
    bool HoldsOthers(const std::string& final, const std::string& working) const;
    // The step is taken: journaled, sealed with the batch.
    bool Took(const std::string& step);
    // shown: the name to tell of where what is at from stays as not the
    // run's (null: from is no working or trash name).
    bool MoveBack(const std::string& from, const std::string& to, const ItemIdentity& moved, bool made,
                  const std::string* shown = nullptr);
    // The journal's path as the user is told of it.
    std::string Shown(const std::string& path) const { return path.empty() || path[0] != '<' ? path : Full(path); }
    // The old item of a move that stays at its trash name, told of.
    void SetAsideStays(const Journal::Move& move, const std::string& trash, const std::string& final);
    bool KeepNew(const Journal::Move& move, const std::string& working, const std::string& final, bool* kept);
    // Deletes a placeholder the run made, known by its identity or, where
    // the part that gave it is not sealed, by being an empty file or folder.
    bool DeletePlaceholder(const Journal::Placeholder& placeholder, bool made);

    std::string folder_;    // with its trailing '\'
    std::string resolved_;  // as the system resolves it now
    const Journal& journal_;
    CommitJournalWriter& writer_;
    size_t unsealed_ = 0;
    // New folders kept at their final names: the working path the journal
    // names below them, and the final one.
    std::vector<std::pair<std::string, std::string>> kept_;
    std::vector<std::string> keptNew_;
    std::vector<std::string> placeholdersLeft_;
    std::string firstMissing_;
    std::vector<std::string> setAsideLeft_, takenFinals_, othersLeft_;
    InstallResult error_;
};

bool Finisher::Took(const std::string& step)
{
    writer_.Append("done\t" + step);
    if (++unsealed_ >= StepsPerSeal)
        return SealSteps();
    InstallResult sealed = writer_.Seal(nullptr, false);
    if (sealed.IsFailure())
        error_ = sealed;
    return !sealed.IsFailure();
}

bool Finisher::SealSteps()
{
    if (unsealed_ == 0)
        return true;
    unsealed_ = 0;
    InstallResult sealed = writer_.Seal(nullptr);
    if (sealed.IsFailure())
        error_ = sealed;
    return !sealed.IsFailure();
}

// One move undone: the item back from where the run moved it, when it is
// the one the run moved. A file the run made (made) whose working name is
// taken goes where it is. False with the error when it cannot be.
bool Finisher::MoveBack(const std::string& from, const std::string& to, const ItemIdentity& moved, bool made,
                        const std::string* shown)
{
    switch (File::MoveBelow(At(from, &moved), to.c_str())) {
    case ItemOutcome::done:
        Note("Moved %s back to %s, as the rollback of a run that was ended would have.", from, to);
        return true;
    case ItemOutcome::missing:
        return true;  // never moved
    case ItemOutcome::other:
        Note("Kept %s: it is not what the run that was ended moved there.", from);
        if (shown)
            othersLeft_.push_back(*shown);
        return true;
    case ItemOutcome::elsewhere:
        return ThroughLink(from);
    case ItemOutcome::failed:
        break;
    }
    if (!made || moved.folder || File::DeleteBelow(At(from, &moved)) != ItemOutcome::done)
        return Fail("{CouldntRename%sTo%s} (ConflictManager::BeginRecovery)", from, to);
    Note("Removed %s, left by a run that was ended.", from);
    return true;
}

// The new item of a move whose old item is gone kept at the final name,
// moved there again from its working name where the run had not moved it
// yet or the rollback had moved it back (*kept, noted in keptNew_). Nothing is
// kept where neither name holds the item the run moved, or the final name
// holds another (the old item never moved aside, or the user's).
bool Finisher::KeepNew(const Journal::Move& move, const std::string& working, const std::string& final,
                       bool* kept)
{
    switch (File::GetItemBelow(At(final, &move.made), nullptr, nullptr)) {
    case ItemOutcome::done:
        break;
    case ItemOutcome::missing:
        switch (File::MoveBelow(At(working, &move.made), final.c_str())) {
        case ItemOutcome::done:
            Note("Moved %s to %s again, as its old item is gone.", working, final);
            break;
        case ItemOutcome::elsewhere:
            return ThroughLink(working);
        case ItemOutcome::failed:
            return Fail("{CouldntRename%sTo%s} (ConflictManager::BeginRecovery/new)", working, final);
        default:
            return true;
        }
        break;
    case ItemOutcome::elsewhere:
        return ThroughLink(final);
    default:
        return true;
    }
    Note("Kept %s, put there by the run that was ended: what it set aside there is gone or is not what it set "
         "aside.",
         final);
    keptNew_.push_back(move.final);
    *kept = true;
    return true;
}

std::string Finisher::Now(const std::string& relative) const
{
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& folder : kept_)
        if (relative.size() > folder.first.size() && relative.compare(0, folder.first.size(), folder.first) == 0 &&
            relative[folder.first.size()] == '\\' && (!best || folder.first.size() > best->first.size()))
            best = &folder;
    return best ? best->second + relative.substr(best->first.size()) : relative;
}

bool Finisher::HoldsOthers(const std::string& final, const std::string& working) const
{
    // Every path the journal names, and where each item moved to a final
    // path was made: below a folder moved in, the run's own items are
    // journaled at the folder's working path.
    std::set<std::string> own;
    std::map<std::string, std::string> madeAt;
    for (const Journal::Move& move : journal_.moves) {
        own.insert({move.working, move.final, move.trash});
        madeAt[move.final] = move.working;
    }
    for (const Journal::Placeholder& placeholder : journal_.placeholders)
        own.insert(placeholder.path);
    // The whole tree below the folder, never entering a link, and only
    // folders the journal names: the walk ends at the first entry it does
    // not, so it sees no more entries than the journal names, plus one.
    struct Listing {
        const std::set<std::string>* own;
        std::string journaled;  // the listed folder's path, as the journal has it
        std::vector<std::pair<std::string, std::string>> folders;  // its name, and as the journal has it
        bool others = false;
    } listing{&own, working, {}};
    std::vector<std::pair<std::string, std::string>> pending{{Full(Now(final)), working}};
    while (!pending.empty() && !listing.others) {
        const auto [path, journaled] = pending.back();
        pending.pop_back();
        listing.journaled = journaled;
        listing.folders.clear();
        File::Enumerate(path.c_str(), &listing, [](FileEntry* entry) {
            auto* seen = static_cast<Listing*>(entry->userArgument);
            if (!std::strcmp(entry->name, ".") || !std::strcmp(entry->name, ".."))
                return true;
            const std::string named = seen->journaled + "\\" + entry->name;
            // The run makes no links.
            seen->others = entry->isLink || !seen->own->count(named);
            if (!seen->others && entry->isDirectory)
                seen->folders.push_back({entry->name, named});
            return !seen->others;
        }, false);
        for (const auto& [name, named] : listing.folders) {
            const std::string below = path + "\\" + name;
            // One swapped for a link since it was listed is not entered.
            if (File::GetItemBelow(At(below, nullptr, FileKind::Directory), nullptr, nullptr) != ItemOutcome::done)
                return true;
            auto made = madeAt.find(named);
            pending.push_back({below, made == madeAt.end() ? named : made->second});
        }
    }
    return listing.others;
}

void Finisher::SetAsideStays(const Journal::Move& move, const std::string& trash, const std::string& final)
{
    Note("Kept %s: it cannot go back to %s, which holds what the run that was ended did not put there.", trash, final);
    setAsideLeft_.push_back(Shown(Now(move.trash)));
    takenFinals_.push_back(Shown(Now(move.final)));
}

bool Finisher::RollBack()
{
    // Every move undone, newest first, each only for the item the run moved.
    for (size_t index = journal_.moves.size(); index-- > 0;) {
        const Journal::Move& move = journal_.moves[index];
        // A move of an item the run could not tell is no move it can undo.
        if (!move.made.value)
            continue;
        const std::string working = Full(Now(move.working)), final = Full(Now(move.final));
        const std::string trash = move.trash.empty() ? std::string() : Full(Now(move.trash));
        // A new folder that holds what the user put anywhere below it since
        // stays at its final name, so that nothing of theirs ends at a
        // working name; only the run's own items in it go back, and an old
        // item it took the place of stays at its trash name.
        if (Done(Step('k', index)) ||
            (!Done(Step('m', index)) && move.made.folder &&
             File::GetItemBelow(At(final, &move.made), nullptr, nullptr) == ItemOutcome::done &&
             HoldsOthers(move.final, move.working))) {
            if (!Done(Step('k', index))) {
                Note("Kept %s: it holds what the run that was ended did not put there; the run's own items in it go.",
                     final);
                if (!Took(Step('k', index)))
                    return false;
            }
            kept_.push_back({move.working, Now(move.final)});
            if (move.old.value && !trash.empty() &&
                File::GetItemBelow(At(trash, &move.old), nullptr, nullptr) == ItemOutcome::done)
                SetAsideStays(move, trash, final);
            continue;
        }
        // Where the old item can no longer go back (its trash copy deleted,
        // or swapped for another item), taking the new one away would leave
        // neither: the new one stays at its final name.
        if (move.old.value && !trash.empty() && !Done(Step('o', index))) {
            ItemOutcome old = File::GetItemBelow(At(trash, &move.old), nullptr, nullptr);
            if (old == ItemOutcome::elsewhere)
                return ThroughLink(trash);
            bool kept = false;
            if (old != ItemOutcome::done && !KeepNew(move, working, final, &kept))
                return false;
            if (kept) {
                if (move.made.folder)
                    kept_.push_back({move.working, Now(move.final)});
                continue;
            }
        }
        if (!Done(Step('m', index)) && (!MoveBack(final, working, move.made, true) || !Took(Step('m', index))))
            return false;
        if (move.trash.empty() || !move.old.value)
            continue;
        if (Done(Step('o', index))) {
            // Taken before a run ended again: an old item still there was kept.
            if (File::GetItemBelow(At(trash, &move.old), nullptr, nullptr) == ItemOutcome::done) {
                setAsideLeft_.push_back(Shown(Now(move.trash)));
                takenFinals_.push_back(Shown(Now(move.final)));
            }
            continue;
        }
        ItemOutcome free = File::GetItemBelow(At(final, nullptr), nullptr, nullptr);
        if (free == ItemOutcome::elsewhere)
            return ThroughLink(final);
        if (free == ItemOutcome::missing) {
            const std::string shown = Shown(Now(move.trash));
            if (!MoveBack(trash, final, move.old, false, &shown))
                return false;
        } else if (File::GetItemBelow(At(trash, &move.old), nullptr, nullptr) == ItemOutcome::done) {
            SetAsideStays(move, trash, final);
        }
        if (!Took(Step('o', index)))
            return false;
    }
    // Then every placeholder it made, children before their folders. Ended
    // while they were made, in the journal's order: none was made past the
    // batch after the last sealed one, nor past the first of that batch
    // that is not there.
    size_t made = journal_.placeholders.size();
    if (!journal_.made) {
        size_t start = 0;
        for (size_t index = 0; index < journal_.placeholders.size(); ++index)
            if (journal_.placeholders[index].made.value)
                start = index + 1;
        auto there = [&](size_t index) {
            const Journal::Placeholder& placeholder = journal_.placeholders[index];
            const std::string path = Full(Now(placeholder.path));
            return File::GetItemBelow(At(path, nullptr, placeholder.folder ? FileKind::Directory : FileKind::Regular),
                                      nullptr, nullptr) != ItemOutcome::missing;
        };
        const size_t end = std::min(journal_.placeholders.size(), start + PlaceholdersPerSeal);
        for (made = start; made < end && there(made); ++made) {
        }
        // Past one that is gone (a user's or a cleaner's doing), what is at
        // the later names of the batch may be the run's or another's: it
        // stays, and is named.
        for (size_t index = made + 1; index < end; ++index)
            if (!Done(Step('p', index)) && there(index)) {
                placeholdersLeft_.push_back(Now(journal_.placeholders[index].path));
                Note("Kept %s: it may be what the run that was ended made there, or not.",
                     Full(placeholdersLeft_.back()));
            }
        if (!placeholdersLeft_.empty())
            firstMissing_ = Now(journal_.placeholders[made].path);
    }
    bool whole = true;
    for (size_t index = journal_.placeholders.size(); index-- > 0;) {
        if (Done(Step('p', index)) || index >= made)
            continue;
        if (!DeletePlaceholder(journal_.placeholders[index], journal_.made)) {
            if (error_.IsFailure())
                return false;
            whole = false;
        } else if (!Took(Step('p', index))) {
            return false;
        }
    }
    return SealSteps() && whole;
}

bool Finisher::DeletePlaceholder(const Journal::Placeholder& placeholder, bool made)
{
    const std::string path = Full(Now(placeholder.path));
    ItemIdentity expected = placeholder.made;
    if (!expected.value && !made) {
        // Ended while its placeholders were made, before this one's identity
        // was sealed: it was empty when made, and an empty one is all that is
        // taken for it.
        FileInfo info{};
        ItemOutcome found = File::GetItemBelow(At(path, nullptr, placeholder.folder ? FileKind::Directory
                                                                                  : FileKind::Regular),
                                               &info, &expected);
        if (found == ItemOutcome::elsewhere)
            return ThroughLink(path);
        if (found != ItemOutcome::done)
            return true;
        if (!placeholder.folder && info.size != 0) {
            Note("Kept %s: it is not what the run that was ended made there.", path);
            othersLeft_.push_back(Shown(Now(placeholder.path)));
            return true;
        }
    } else if (!expected.value) {
        return true;  // never made
    }
    switch (File::DeleteBelow(At(path, &expected))) {
    case ItemOutcome::done:
        Note("Removed %s, left by a run that was ended.", path);
        return true;
    case ItemOutcome::missing:
        return true;
    case ItemOutcome::other:
        Note("Kept %s: it is not what the run that was ended made there.", path);
        othersLeft_.push_back(Shown(Now(placeholder.path)));
        return true;
    case ItemOutcome::elsewhere:
        return ThroughLink(path);
    case ItemOutcome::failed:
        break;
    }
    Note(placeholder.folder ? "Kept %s: it holds what the run that was ended did not put there."
                            : "Could not remove %s, left by a run that was ended.",
         path);
    if (placeholder.folder)
        othersLeft_.push_back(Shown(Now(placeholder.path)));
    return placeholder.folder;
}

bool Finisher::FinishRemoval()
{
    bool whole = true;
    // A file written after the commit, ended before it took its place, is
    // a working file like any other: known by its identity, or, ended
    // before that was journaled, as the empty file it was made.
    for (size_t index = 0; index < journal_.written.size(); ++index) {
        const Journal::Removal& written = journal_.written[index];
        if (Done(Step('a', index)))
            continue;
        const std::string path = Full(written.path);
        ItemIdentity identity = written.identity;
        bool taken = true;
        if (!identity.value) {
            FileInfo info{};
            if (File::GetItemBelow(At(path, nullptr, FileKind::Regular), &info, &identity) != ItemOutcome::done ||
                info.size != 0)
                identity = ItemIdentity();
        }
        switch (identity.value ? File::DeleteBelow(At(path, &identity, FileKind::Regular)) : ItemOutcome::missing) {
        case ItemOutcome::done:
            Note("Removed %s, left by a run that was ended.", path);
            break;
        case ItemOutcome::elsewhere:
            return ThroughLink(path);
        case ItemOutcome::failed:
            Note("Could not remove %s, left by a run that was ended.", path);
            whole = taken = false;
            break;
        default:
            break;
        }
        if (taken && !Took(Step('a', index)))
            return false;
    }
    for (size_t index = 0; index < journal_.removals.size(); ++index) {
        const Journal::Removal& removal = journal_.removals[index];
        if (Done(Step('r', index)))
            continue;
        const std::string path = Full(removal.path);
        bool taken = true;
        switch (File::DeleteBelow(At(path, &removal.identity))) {
        case ItemOutcome::done:
            Note("Removed %s, as the removal of a run that was ended would have.", path);
            break;
        case ItemOutcome::missing:
            break;
        case ItemOutcome::other:
            Note("Kept %s: it is not what the run that was ended set out to remove.", path);
            break;
        case ItemOutcome::elsewhere:
            return ThroughLink(path);
        case ItemOutcome::failed:
            Note(removal.identity.folder ? "Kept %s: it holds what the run that was ended did not put there."
                                         : "Could not remove %s, as the removal of a run that was ended would have.",
                 path);
            whole = whole && removal.identity.folder;
            taken = removal.identity.folder;
            break;
        }
        if (taken && !Took(Step('r', index)))
            return false;
    }
    return SealSteps() && whole;
}

// The names only a run uses (working and trash names) that a journal names
// and that are taken in the folder: what an ended run may have left there.
std::vector<std::string> NamesLeft(const std::string& folder, const std::string& resolved, const Journal& journal)
{
    std::vector<std::string> names;
    auto look = [&](const std::string& relative) {
        if (relative.empty() || relative[0] == '<')
            return;
        const std::string path = folder + relative;
        if (File::GetItemBelow(ItemBelow{folder.c_str(), resolved.c_str(), path.c_str()}, nullptr, nullptr) !=
            ItemOutcome::missing)
            names.push_back(relative);
    };
    for (const Journal::Move& move : journal.moves) {
        look(move.working);
        look(move.trash);
    }
    for (const Journal::Placeholder& placeholder : journal.placeholders)
        if (std::none_of(journal.moves.begin(), journal.moves.end(),
                         [&](const Journal::Move& move) { return move.working == placeholder.path; }))
            look(placeholder.path);
    for (const Journal::Removal& removal : journal.removals)
        look(removal.path);
    for (const Journal::Removal& written : journal.written)
        look(written.path);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// With a run's journal gone, the names below its folder that may be its
// own: each ending as a working or trash name does (the journals of other
// runs aside), found without entering a link.
std::vector<std::string> WorkingNamesBelow(const std::string& folder, const std::string& relative = "")
{
    std::vector<std::string> names;
    FolderListing listing;
    File::Enumerate(StripTrailingSeparators(folder + relative).c_str(), &listing, ListEntry, false);
    auto endsWith = [](const std::string& name, const char* end) {
        const size_t size = std::strlen(end);
        return name.size() > size && _stricmp(name.c_str() + name.size() - size, end) == 0;
    };
    for (const ListedEntry& entry : listing.entries) {
        const std::string path = relative + entry.name;
        if ((endsWith(entry.name, ".temp") && _strnicmp(entry.name.c_str(), "Vardmoor Commit ", 16) != 0) ||
            endsWith(entry.name, ".Trash"))
            names.push_back(path);
        else if (entry.isDirectory && !entry.isLink && entry.name != "." && entry.name != "..")
            for (std::string& below : WorkingNamesBelow(folder, path + "\\"))
                names.push_back(std::move(below));
    }
    return names;
}

// The names in a message: at most ten, then how many more.
std::string ListOf(const std::vector<std::string>& names)
{
    std::string list;
    for (size_t i = 0; i < names.size() && i < 10; ++i)
        list += (i ? ", \"" : "\"") + names[i] + "\"";
    if (names.size() > 10)
        list += FormatText(" and %u more", unsigned(names.size() - 10));
    return list;
}

// What this process told the user of the records that stay ("<what> <run>"):
// a folder is looked at more than once a run (a game patch reads the game
// again when its command file fails), and each look would tell it again.
std::set<std::string>& Told()
{
    static std::set<std::string> told;
    return told;
}

bool IsToldStays(const std::string& run) { return Told().count("stays " + run) != 0; }

// A finished journal that could not be deleted, as the user is told of it.
std::string JournalStays(const std::string& path, const std::string& run)
{
    Told().insert("stays " + run);
    Note("Could not remove %s, the journal of a run that was ended.", path);
    return FormatLocalized(" The journal %s of the run that was ended could not be removed: it stays, and no run "
                           "acts on it but to remove it.",
                           ToBackslashes(path).c_str());
}

InstallResult JournalError(const char* format, const std::string& path, const std::string& other = "",
                           const std::string& third = "")
{
    InstallResult error = InstallResult::MakeError(
        FormatLocalized(format, ToBackslashes(path).c_str(), other.c_str(), third.c_str()));
    g_installLog.AddResult(error);
    return error;
}

}  // namespace

InstallResult FinishEndedCommit(const std::string& destination, const LockWaiter& waiter, bool* handedOver,
                                const std::string& below, bool* held)
{
    if (held)
        *held = false;
    if (handedOver)
        *handedOver = false;
    const std::string folder = EnsureTrailingChar(ToBackslashes(destination), '\\');
    std::string resolved;
    if (!ResolveFolder(StripTrailingSeparators(folder), &resolved))
        return {};
    resolved = StripTrailingSeparators(resolved);
    ItemIdentity identity;
    GetFolderIdentity(resolved, &identity);
    bool handed = false;
    // A lock that cannot be had stops it, told in the install log; one that
    // another copy took over from ends it with nothing done.
    auto stops = [&](const InstallResult& locked) {
        if (locked.IsFailure())
            g_installLog.AddResult(locked);
        else if (handed && handedOver)
            *handedOver = true;
        return locked.IsFailure() || handed;
    };
    InstallResult locked = HoldDestinationLock(resolved, identity, waiter, &handed, below);
    if (stops(locked))
        return locked;
    if (held)
        *held = true;
    const std::string shownFolder = StripTrailingSeparators(folder);
    InstallResult result;
    bool rolledBack = false, finished = false;
    // The new items kept where their old ones were gone, and what else the
    // user is told of what stays.
    std::vector<std::string> keptNew;
    std::string notes;
    // The records of runs made in another folder than the one at this path,
    // not told of yet: told in one line, however the look ends.
    struct Elsewhere {
        const std::string& folder;
        unsigned count = 0;
        ~Elsewhere() { Tell(); }
        void Tell()
        {
            if (count == 1)
                Note("An installation into %s that was ended was made in another folder than the one there now: "
                     "nothing of it is finished here. Its record is kept for that folder, wherever it lies now: "
                     "installing the game into it there finishes it; where that folder is gone, nothing is left to "
                     "do.",
                     folder);
            else if (count)
                Note("%s installations into %s that were ended were made in other folders than the one there now: "
                     "nothing of them is finished here. Their records are kept for those folders, wherever they lie "
                     "now: installing the game into one there finishes what was ended in it; where a folder is gone, "
                     "nothing is left to do.",
                     std::to_string(count), folder);
            count = 0;
        }
    } elsewhere{shownFolder};
    for (CommitRecord record : ReadCommitRecords(resolved, identity)) {
        const std::string path = folder + record.journal;
        // A run into another folder below this one may still be writing it.
        bool running = false;
        InstallResult taken = TakeEndedRun(record.run, ToBackslashes(path), waiter, &running, &handed);
        if (stops(taken))
            return taken;
        if (running)
            continue;
        struct LetGo {
            const std::string& run;
            ~LetGo() { LetEndedRunGo(run); }
        } letGo{record.run};
        // The folder the record was written for, wherever it lies now; at
        // its path, another folder is not it.
        // Its volume's serial aside: under Wine that is the drive letter's
        // that reaches it best, which a letter mapped or unmapped since
        // changes. The journal lies in it, on its volume.
        bool itself = record.folder.value && identity.value ? IsItemOnAnyVolume(record.folder, identity)
                                                            : record.destination == resolved;
        if (identity.value)
            record.journalIdentity.volume = identity.volume;
        if (itself && record.destination != resolved) {
            // A folder's id is handed on too (under Wine its inode, and with
            // no creation time that stays): moved, or named through another
            // drive letter, it holds the journal itself, its bytes as sealed.
            CommitJournalText text;
            if (record.size == 0 || ReadCommitJournal(folder, resolved, record, &text) != ItemOutcome::done)
                continue;
            Note("%s, where an installation was ended, is now %s: it is finished there.", record.destination,
                 resolved);
            record.destination = resolved;
            record.folder = identity;
            WriteCommitRecord(record);
        }
        if (!itself) {
            CommitJournalText text;
            bool copy = false;
            Journal journal;
            if (record.size == 0 || ReadCommitJournal(folder, resolved, record, &text, &copy) != ItemOutcome::other ||
                !copy || !ParseJournal(text, &journal)) {
                // Kept, as that folder may lie elsewhere now.
                elsewhere.count += Told().insert("elsewhere " + record.run).second;
                continue;
            }
            // Restored from a copy: every item is a new one, none the run's.
            return JournalError(
                "An installation into %s was ended, and this folder is a copy of the one it was made in: what "
                "it left here cannot be finished, and nothing of it was changed. Left at working names: %s. To go "
                "on without losing anything, restore the folder from a copy made before that installation, or "
                "install the game into a new folder. (ConflictManager::BeginRecovery/copy)",
                shownFolder, ListOf(NamesLeft(folder, resolved, journal)));
        }
        if (record.size == 0) {
            // Ended as its journal was made: nothing else was done, and the
            // file at its name is at most that journal begun.
            ItemOutcome gone = File::DeleteBelow(
                ItemBelow{folder.c_str(), resolved.c_str(), path.c_str(), nullptr, FileKind::Regular});
            if (gone == ItemOutcome::done)
                Note("Removed %s, the journal of a run that was ended.", path);
            DeleteCommitRecord(record.run);
            continue;
        }
        if (record.finished) {
            // Every step was done: the journal, where still there, goes
            // unread, and an entry of the install log still owed is written
            // by this run.
            const ItemBelow item{folder.c_str(), resolved.c_str(), path.c_str(), &record.journalIdentity,
                                 FileKind::Regular};
            ItemOutcome gone = File::DeleteBelow(item);
            if (gone == ItemOutcome::done)
                Note("Removed %s, the journal of a run that was ended.", path);
            if (gone == ItemOutcome::other) {
                // In its own folder, by its identity, the journal is gone:
                // what is at its name was put there since.
                Note("Kept %s: it is not the journal of the run that was ended, which is gone.", path);
                gone = ItemOutcome::missing;
            }
            if (gone != ItemOutcome::done && gone != ItemOutcome::missing) {
                // Its record stays finished, so that nothing but this acts
                // on it; told once a process, with an entry still owed.
                if (!IsToldStays(record.run)) {
                    notes += JournalStays(path, record.run);
                    finished = finished || record.owed;
                }
                continue;
            }
            if (record.owed) {
                // Told once a run, however often the folder is looked at.
                finished = OweCommitLogEntry(record.run) || finished;
            } else {
                DeleteCommitRecord(record.run);
            }
            continue;
        }
        CommitJournalText text;
        bool copy = false;
        ItemOutcome read = ReadCommitJournal(folder, resolved, record, &text, &copy);
        // The journal put back from a copy in its own folder: its bytes are
        // the ones sealed, and every step still checks its item.
        if (read == ItemOutcome::other && copy)
            read = ItemOutcome::done;
        if (read == ItemOutcome::missing) {
            // Nothing at a working name: the folder holds nothing of the run
            // that it could still take back or finish (its user restored it,
            // or a cleaner took the journal with the rest), and the record
            // would refuse the folder for good.
            const std::vector<std::string> left = WorkingNamesBelow(folder);
            if (left.empty()) {
                Note("An installation into %s was ended, and its journal %s is gone, but nothing in the folder has "
                     "a name ending in \".temp\" or \".Trash\": nothing of it is left to finish.",
                     shownFolder, path);
                DeleteCommitRecord(record.run);
                continue;
            }
            return JournalError(
                "An installation into %s was ended, and its journal %s is gone: what it left cannot be told from "
                "what is yours, so nothing of it was finished. Left at names ending in \".temp\" or \".Trash\": "
                "%s. To go on without losing anything, put the journal back, or install the game into a new "
                "folder. (ConflictManager::BeginRecovery/gone)",
                shownFolder, ToBackslashes(path), ListOf(left));
        }
        Journal journal;
        if (read == ItemOutcome::done && !ParseJournal(text, &journal))
            read = ItemOutcome::other;
        if (read == ItemOutcome::failed)
            return JournalError("The journal %s of an installation that was ended could not be read whole: nothing "
                                "of it was finished, and items it left keep names ending in \".temp\" or "
                                "\".Trash\". Close any program that may be using the journal (a virus scanner, say) "
                                "and run the installer again. (ConflictManager::BeginRecovery/journal)",
                                path);
        if (read != ItemOutcome::done)
            return JournalError("The journal %s of an installation that was ended is not what this installer wrote "
                                "there: nothing of it was finished, and items it left keep names ending in \".temp\" "
                                "or \".Trash\". To go on without losing anything, install the game into a new "
                                "folder. (ConflictManager::BeginRecovery/journal)",
                                path);
        // Each folder outside that holds its items, as the run found it (one
        // gone took them with it).
        std::vector<uint32_t> volumes{identity.volume};
        for (const Journal::Anchor& anchor : journal.anchors) {
            ItemIdentity now;
            if (!anchor.identity.value || !GetFolderIdentity(anchor.folder, &now)) {
                volumes.push_back(0);
                continue;
            }
            if (anchor.used && !IsItemOnAnyVolume(anchor.identity, now))
                return JournalError("An installation into %s was ended, and the folder %s that held some of its "
                                    "items is not the one it was: nothing of it was finished. "
                                    "(ConflictManager::BeginRecovery/anchor)",
                                    shownFolder, anchor.folder);
            volumes.push_back(now.volume);
        }
        OnVolumesNow(journal, volumes);
        CommitJournalWriter writer;
        InstallResult resumed = writer.Resume(folder, resolved, record, std::string_view(text.bytes, size_t(record.size)));
        if (resumed.IsFailure()) {
            g_installLog.AddResult(resumed);
            return resumed;
        }
        Finisher finisher(folder, resolved, journal, writer);
        bool whole = journal.committed ? finisher.FinishRemoval() : finisher.RollBack();
        if (finisher.Error().IsFailure()) {
            writer.Keep();
            g_installLog.AddResult(finisher.Error());
            return finisher.Error();
        }
        (journal.committed ? finished : rolledBack) = true;
        keptNew.insert(keptNew.end(), finisher.KeptNew().begin(), finisher.KeptNew().end());
        if (!finisher.SetAsideLeft().empty())
            notes += FormatLocalized(" Left at the names it set them aside at, as what is at %s now is not what the "
                                     "run that was ended put there (changed since, say): %s. To have the old items "
                                     "back, put each in the place of what holds its name.",
                                     ListOf(finisher.TakenFinals()).c_str(),
                                     ListOf(finisher.SetAsideLeft()).c_str());
        if (!finisher.OthersLeft().empty())
            notes += FormatLocalized(" Left at working names, as each is not what the run that was ended made or set "
                                     "aside there, or holds what it did not put there: %s. Move out what is yours "
                                     "and remove them.",
                                     ListOf(finisher.OthersLeft()).c_str());
        if (!finisher.PlaceholdersLeft().empty())
            notes += FormatLocalized(" %s stay: with \"%s\" gone, what the run that was ended made at these names "
                                     "cannot be told from what is yours. Remove them if they are not yours.",
                                     ListOf(finisher.PlaceholdersLeft()).c_str(),
                                     ToBackslashes(finisher.FirstMissing()).c_str());
        if (!whole) {
            writer.Keep();
            continue;  // the rest the next run does
        }
        // Marked finished before the journal goes, and kept, owed, until
        // the install log holds its entry.
        if (writer.Finish(true))
            Note("Removed %s, the journal of a run that was ended.", path);
        else
            notes += JournalStays(path, record.run);
    }
    if (!keptNew.empty())
        result = InstallResult::MakeWarning(FormatLocalized(
            "An installation into %s that was ended was rolled back but for %s: what it had set aside there is "
            "gone or is not what it set aside, so the new items it had put in their place stay.",
            ToBackslashes(shownFolder).c_str(), ListOf(keptNew).c_str()));
    else if (rolledBack || finished)
        result = InstallResult::MakeMessage(FormatLocalized(
            rolledBack ? "An installation into %s that was ended was rolled back."
                       : "An installation into %s that was ended was finished.",
            ToBackslashes(shownFolder).c_str()));
    if (!notes.empty()) {
        result.severity = InstallResult::WARNING;
        result.message = result.message.empty() ? notes.substr(1) : result.message + notes;
    }
    elsewhere.Tell();
    g_installLog.AddResult(result);
    return result;
}

InstallResult ConflictManager::BeginRecovery(const std::string& destination, bool* held)
{
    listings_.clear();
    destination_ = EnsureTrailingChar(ToBackslashes(destination), '\\');
    InstallResult result = FinishEndedCommit(destination_, nullptr, nullptr, std::string(), held);
    // A run into a destination not made yet journaled in the nearest folder
    // above it: finished from there, whether or not its destination is
    // there now, holding the lock of the destination below it as that run
    // did. Only where a record names that folder is it taken.
    const std::string above = NearestFolder(GetPathFolder(StripTrailingSeparators(destination_)));
    std::string resolved;
    ItemIdentity identity;
    if (!result.IsFailure() && !above.empty() && ResolveFolder(StripTrailingSeparators(above), &resolved) &&
        (GetFolderIdentity(StripTrailingSeparators(resolved), &identity), true) &&
        !ReadCommitRecords(StripTrailingSeparators(resolved), identity).empty()) {
        InstallResult finished = FinishEndedCommit(above, nullptr, nullptr, destination_.substr(above.size()));
        if (finished.severity >= result.severity)
            result = finished;
    }
    recovering_ = !result.IsFailure();
    return result;
}

void ConflictManager::EndRecovery()
{
    recovering_ = false;
    listings_.clear();
}

FolderListing& ConflictManager::ListingOf(const std::string& folder)
{
    auto found = listings_.find(folder);
    if (found != listings_.end())
        return found->second;
    FolderListing& listing = listings_[folder];
    ListFolder(folder, &listing);
    return listing;
}

void ConflictManager::ListFolder(const std::string& folder, FolderListing* listing)
{
    std::string probe = folder.size() == File::GetRootLength(folder.c_str()) ? folder + "\\" : folder;
    listing->complete = File::Enumerate(probe.c_str(), listing, ListEntry, false);
}

bool ConflictManager::ListingsShowEveryName()
{
    // The streaming layer answers for manifest folders that no listing shows.
    return !FileStack::FindStreamingLayer();
}

bool ConflictManager::IsListedAbsent(const KnownObject* folder, const std::string& name) const
{
    // Once placeholders are made the folders hold more than was listed.
    if (!recovering_ || placeholdersStarted_ || !folder || !ListingsShowEveryName())
        return false;
    auto found = listings_.find(*folder->key);
    // A name a lookup reads as another (a trailing dot, a stream, a device)
    // is asked for as it is.
    return found != listings_.end() && found->second.complete &&
           !found->second.names.count(File::FoldName(name.c_str())) && !ConflictKeyAlias(*folder->key + "\\" + name);
}

bool ConflictManager::IsUnderLink(const KnownObject* folder) const
{
    for (const KnownObject* at = folder; at->parent && IsPathInFolder(*at->key, destination_, true); at = at->parent)
        if (at->link)
            return true;
    return false;
}

}  // namespace Vardmoor
