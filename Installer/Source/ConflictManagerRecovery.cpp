// Finishing a run that was ended from outside, before this run plans: a
// commit ended inside its moves is rolled back whole from its journal, and
// what an ended run left beside the items this run meets is put back as
// its rollback would have, or, once its commit had moved everything into
// place, its removal is finished.
#include "ConflictManager.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "App/InstallLog.h"
#include "App/InstallerUtilities.h"
#include "App/TemporaryData.h"
#include "InstallerStrings.h"
#include "Repack/InstallerFile.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Vardmoor {

namespace {

// The end of the moves: a journal without it was cut before the first move.
const char* const JournalEnd = "end";
// After the moves, before the first deletion: the removal's items, each
// after this word and a tab, then the last line.
const char* const JournalRemoval = "remove";
const char* const JournalCommitted = "committed";
// Far above what any install journals; more is not read.
constexpr int64_t MaxJournalBytes = 64 << 20;

bool ListLeftover(FileEntry* entry)
{
    auto* listing = static_cast<FolderListing*>(entry->userArgument);
    listing->entries.push_back(
        {entry->name, entry->isDirectory != 0, entry->isLink != 0, entry->shortName ? entry->shortName : ""});
    const std::string& name = listing->entries.back().name;
    for (const char* suffix : {".temp", ".Trash"}) {
        size_t length = std::strlen(suffix);
        if (name.size() > length && String::EqualNoCase(name.c_str() + name.size() - length, suffix))
            listing->leftovers = true;
    }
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

bool IsHex8(const std::string& text, size_t at)
{
    if (text.size() < at + 8)
        return false;
    for (size_t i = at; i < at + 8; ++i)
        if (!isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// What the conflict manager's names for the item would leave after
// "<name>.": "temp" or "Trash", alone or after eight hex digits and a dot.
enum class Leftover { none, working, trash };

Leftover Classify(const std::string& entry, const std::string& name)
{
    if (entry.size() <= name.size() + 1 || String::CompareNNoCase(entry.c_str(), name.size(), name.c_str()) != 0 ||
        entry[name.size()] != '.')
        return Leftover::none;
    std::string rest = entry.substr(name.size() + 1);
    if (IsHex8(rest, 0) && rest.size() > 9 && rest[8] == '.')
        rest = rest.substr(9);
    if (String::EqualNoCase(rest.c_str(), "temp"))
        return Leftover::working;
    if (String::EqualNoCase(rest.c_str(), "Trash"))
        return Leftover::trash;
    return Leftover::none;
}

void Note(const char* format, const std::string& path, const std::string& other = "")
{
    g_installLog.AddLine(FormatText(format, ToBackslashes(path).c_str(), ToBackslashes(other).c_str()));
}

bool Remove(const std::string& path)
{
    bool gone = RemoveItemTree(path);
    Note(gone ? "Removed %s, left by a run that was ended." : "Could not remove %s, left by a run that was ended.",
         path);
    return gone;
}

bool Exists(const std::string& path) { return File::GetFileKind(path.c_str()) != FileKind::Missing; }

enum class MovedBack { moved, failed, refused };

// The trash copy back at the real name, only when it is the item itself and
// its only name: a link would carry what it points at into the folder (under
// Wine a move takes a file link's target), and a second name of a file
// elsewhere would let later writes reach that file. Such an item goes as the
// link (or the name) alone. folder is the one both names lie in.
MovedBack MoveBack(const std::string& folder, const std::string& aside, const std::string& real)
{
    if (!File::IsItemItself(folder.c_str(), aside.c_str())) {
        bool gone = RemoveItemTree(aside);
        Note(gone ? "Removed %s, a link or a second name of another file: it never goes back to %s."
                  : "Could not remove %s, a link or a second name of another file: it never goes back to %s.",
             aside, real);
        return MovedBack::refused;
    }
    if (!File::Move(aside.c_str(), real.c_str())) {
        Note("Could not move %s back to %s.", aside, real);
        return MovedBack::failed;
    }
    Note("Moved %s back to %s, as the rollback of a run that was ended would have.", aside, real);
    return MovedBack::moved;
}

// A path below the destination as the commit journals it: plain names, none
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

// One journal line: working, final and trash path (the last empty when
// nothing was at the final name), relative to the destination.
struct JournalLine {
    std::string working, final, trash;
};

// Only what the commit itself writes: the three names in one folder, the
// working and trash names made from the final one.
bool ParseJournalLine(const std::string& line, JournalLine* parsed)
{
    size_t first = line.find('\t'), second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos || line.find('\t', second + 1) != std::string::npos)
        return false;
    parsed->working = line.substr(0, first);
    parsed->final = line.substr(first + 1, second - first - 1);
    parsed->trash = line.substr(second + 1);
    if (!IsPlainRelativePath(parsed->working) || !IsPlainRelativePath(parsed->final) ||
        (!parsed->trash.empty() && !IsPlainRelativePath(parsed->trash)))
        return false;
    const std::string folder = GetPathFolder(parsed->final);
    const std::string name = parsed->final.substr(folder.size());
    auto beside = [&](const std::string& path, Leftover kind) {
        return GetPathFolder(path) == folder && Classify(path.substr(folder.size()), name) == kind;
    };
    return beside(parsed->working, Leftover::working) && (parsed->trash.empty() || beside(parsed->trash, Leftover::trash));
}

// A path relative to the destination (ending in '\'), or empty outside it.
std::string RelativeTo(const std::string& destination, const std::string& path)
{
    return path.size() > destination.size() &&
                   String::EqualNNoCase(path.c_str(), destination.c_str(), destination.size())
               ? path.substr(destination.size())
               : std::string();
}

constexpr size_t JournalPiece = 0x10000;

bool WriteText(FileHandle* file, const std::string& text)
{
    uint32_t count = uint32_t(text.size());
    return File::Write(file, text.data(), &count) && count == text.size();
}

InstallResult JournalNotMade(const std::string& path)
{
    return InstallResult::MakeError(FormatLocalized("{CouldntCreateFile%s} (ConflictManager::ResolveConflicts/journal)",
                                                    ToBackslashes(path).c_str()));
}

}  // namespace

InstallResult ConflictManager::OpenCommitJournal(const std::vector<PlannedMove>& moves)
{
    if (destination_.empty())
        return {};
    // Moves outside the destination, or into a new one, are not journaled:
    // the journal lies where users may write, and names only what lies in
    // its own folder.
    std::string working, final;
    auto journaled = [&](const PlannedMove& move) {
        MovePaths(move, &working, &final);
        return !RelativeTo(destination_, final).empty();
    };
    if (std::none_of(moves.begin(), moves.end(), journaled))
        return {};
    const std::string path = destination_ + CommitJournalName;
    // Made new by this run, never opened through what another put at the
    // name: that goes first (a link as the link alone), or the commit moves
    // nothing. The handle made is the one written, to the end of the commit.
    if (Exists(path) && !RemoveItemTree(path))
        return JournalNotMade(path);
    FileHandle* file = nullptr;
    if (!File::OpenWithoutLinks(destination_.c_str(), path.c_str(), FileOpen::Write | FileOpen::CreateNew, &file))
        return JournalNotMade(path);
    journal_ = file;
    // Written in pieces: the journal of a large commit is not held whole.
    bool written = true;
    std::string text;
    for (size_t i = 0; written && i <= moves.size(); ++i) {
        if (i == moves.size())
            text += std::string(JournalEnd) + "\r\n";
        else if (journaled(moves[i]))
            text += RelativeTo(destination_, working) + "\t" + RelativeTo(destination_, final) + "\t" +
                    RelativeTo(destination_, moves[i].trash) + "\r\n";
        if (text.size() >= JournalPiece || i == moves.size()) {
            written = WriteText(file, text);
            text.clear();
        }
    }
    if (!written) {
        CloseCommitJournal(true);
        return JournalNotMade(path);
    }
    return {};
}

void ConflictManager::MarkCommitJournal(uint32_t last)
{
    if (!journal_)
        return;
    std::string text;
    for (uint32_t pass = 1; pass <= last; ++pass)
        for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
            std::string path;
            bool file;
            if (FindRemoval(pass, it->second, false, &path, &file) && !RelativeTo(destination_, path).empty())
                text += std::string(JournalRemoval) + "\t" + RelativeTo(destination_, path) + "\r\n";
        }
    text += std::string(JournalCommitted) + "\r\n";
    // Unmarked, a journal would have the next run roll back moves whose old
    // items the removal has begun to delete: emptied, it is no journal.
    if (!WriteText(journal_, text))
        File::SetSize(journal_, 0);
}

void ConflictManager::CloseCommitJournal(bool remove)
{
    if (!journal_)
        return;
    File::Close(journal_);
    journal_ = nullptr;
    if (remove)
        RemoveItemTree(destination_ + CommitJournalName);
}

InstallResult FinishEndedCommit(const std::string& destination)
{
    const std::string folder = EnsureTrailingChar(ToBackslashes(destination), '\\');
    const std::string path = folder + CommitJournalName;
    if (!Exists(path))
        return {};
    // Only the journal a commit made here: a link, or a second name of a
    // file elsewhere, goes as the name alone and is never acted on.
    FileInfo info{};
    if (!File::IsItemItself(folder.c_str(), path.c_str()) || !File::GetFileInfo(path.c_str(), &info) ||
        info.kind != FileKind::Regular) {
        // Where the system cannot remove it alone (Wine, a file link), the
        // next commit cannot make its journal and moves nothing.
        Note(RemoveItemTree(path) ? "Removed %s, no journal of this installer."
                                  : "Could not remove %s, no journal of this installer.",
             path);
        return {};
    }
    std::vector<uint8_t> bytes;
    if (info.size <= MaxJournalBytes)
        ReadFileIntoBuffer(path, bytes);
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    std::set<std::string> plainFolders;
    // No step through a link below the destination: it would act where the
    // link points.
    auto plainWay = [&](const std::string& relativePath) {
        for (size_t at = relativePath.find('\\'); at != std::string::npos; at = relativePath.find('\\', at + 1)) {
            std::string step = folder + relativePath.substr(0, at);
            if (plainFolders.count(step))
                continue;
            FileInfo part{};
            if (File::GetFileInfo(step.c_str(), &part) && (part.attributes & FileAttribute::ReparsePoint))
                return false;
            plainFolders.insert(step);
        }
        return true;
    };
    // Without its end line the journal was cut before the first move:
    // there is nothing to finish.
    auto moved = std::find(lines.begin(), lines.end(), JournalEnd);
    if (moved != lines.end() && lines.back() == JournalCommitted) {
        // Every move was made: the removal is finished, in its own order.
        for (auto line = moved + 1; line + 1 != lines.end(); ++line) {
            const size_t tab = line->find('\t');
            const std::string relative = tab == std::string::npos ? "" : line->substr(tab + 1);
            if (line->compare(0, tab, JournalRemoval) != 0 || !IsPlainRelativePath(relative) || !plainWay(relative)) {
                Note("Left the line \"%s\" of %s alone.", *line, path);
                continue;
            }
            const std::string item = folder + relative;
            FileInfo found{};
            if (!File::GetFileInfo(item.c_str(), &found))
                continue;
            // A folder goes only once empty, as the removal takes it.
            bool gone = found.kind == FileKind::Directory && !(found.attributes & FileAttribute::ReparsePoint)
                            ? File::DeleteDirectory(item.c_str())
                            : RemoveItemTree(item);
            Note(gone ? "Removed %s, as the removal of a run that was ended would have."
                      : "Could not remove %s, as the removal of a run that was ended would have.",
                 item);
        }
    } else if (moved != lines.end()) {
        // Ended inside the moves (or before the removal began): every move
        // is undone, newest first.
        for (auto line = std::make_reverse_iterator(moved); line != lines.rend(); ++line) {
            JournalLine move;
            if (!ParseJournalLine(*line, &move) || !plainWay(move.final)) {
                Note("Left the line \"%s\" of %s alone.", *line, path);
                continue;
            }
            const std::string working = folder + move.working, final = folder + move.final;
            const std::string trash = move.trash.empty() ? "" : folder + move.trash;
            // The new item at the final name goes; the old one comes back.
            if (!trash.empty() ? Exists(trash) && Exists(final) : Exists(final)) {
                if (!Remove(final))
                    return InstallResult::MakeError(FormatLocalized(
                        "{ErrorDeletingFile%s} (ConflictManager::BeginRecovery)", ToBackslashes(final).c_str()));
            }
            if (!trash.empty() && Exists(trash) && MoveBack(GetPathFolder(final), trash, final) == MovedBack::failed)
                return InstallResult::MakeError(FormatLocalized("{CouldntRename%sTo%s} (ConflictManager::BeginRecovery)",
                                                                ToBackslashes(trash).c_str(),
                                                                ToBackslashes(final).c_str()));
            if (Exists(working))
                Remove(working);
        }
    }
    if (!RemoveItemTree(path))
        return InstallResult::MakeError(
            FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::BeginRecovery)", ToBackslashes(path).c_str()));
    Note("Removed %s, left by a run that was ended.", path);
    return {};
}

InstallResult ConflictManager::BeginRecovery(const std::string& destination)
{
    listings_.clear();
    destination_ = EnsureTrailingChar(ToBackslashes(destination), '\\');
    InstallResult result = FinishEndedCommit(destination_);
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
    listing->complete = File::Enumerate(probe.c_str(), listing, ListLeftover, false);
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

void ConflictManager::RecoverBeside(const KnownObject* folder, const std::string& name)
{
    if (IsUnderLink(folder))
        return;
    FolderListing& folderListing = ListingOf(*folder->key);
    if (!folderListing.leftovers)
        return;
    std::vector<ListedEntry>& listing = folderListing.entries;
    std::vector<size_t> working, trash;
    bool present = false;
    for (size_t i = 0; i < listing.size(); ++i) {
        const ListedEntry& entry = listing[i];
        if (String::EqualNoCase(entry.name.c_str(), name.c_str())) {
            present = true;
            continue;
        }
        Leftover kind = Classify(entry.name, name);
        // A link at such a name was put there by someone else: never acted on.
        if (kind == Leftover::none || entry.isLink || objects_.count(*folder->key + "\\" + entry.name))
            continue;
        (kind == Leftover::working ? working : trash).push_back(i);
    }
    if (working.empty() && trash.empty())
        return;
    const std::string base = *folder->key + "\\";
    std::vector<size_t> gone;
    // Only a commit ended inside its moves, or a removal that had begun,
    // leaves a trash copy; with the real name there, the commit had moved
    // the new item in (a journaled commit is rolled back before this).
    if (!trash.empty() && !present) {
        // The plain trash name is the first the commit takes.
        size_t back = trash[0];
        for (size_t i : trash)
            if (listing[i].name.size() == name.size() + 6)
                back = i;
        std::string real = base + name, aside = base + listing[back].name;
        MovedBack moved = MoveBack(base, aside, real);
        if (moved == MovedBack::moved || !Exists(aside))
            gone.push_back(back);
        if (moved == MovedBack::moved) {
            listing.push_back({name, listing[back].isDirectory, false, ""});
            folderListing.names.insert(File::FoldName(name.c_str()));
        }
        trash.erase(std::find(trash.begin(), trash.end(), back));
    }
    for (const std::vector<size_t>* names : {&trash, &working})
        for (size_t i : *names)
            if (Remove(base + listing[i].name))
                gone.push_back(i);
    std::sort(gone.rbegin(), gone.rend());
    for (size_t i : gone)
        listing.erase(listing.begin() + ptrdiff_t(i));
}

}  // namespace Vardmoor
