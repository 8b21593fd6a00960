// The staged model of the destination over the install passes. While an
// install is planned nothing touches the destination: each operation tells
// the conflict manager, in its ConflictCheck phase, what every pass creates,
// replaces or removes. The manager keeps, for every path it has met, what is
// there at every pass (pass 0 is the disk as found), refuses contradictions
// with a message, and hands out the working name under which a new item is
// built. Then it makes the empty placeholders, commits by moving replaced
// items aside to "Trash" names and the new items into place (undoing every
// move, newest first, when one fails), removes what the passes removed, and
// reports the net change list.
//
// One run: Reset; requests and queries in ConflictCheck; CreateAllObjects;
// Preflight and Execute write at GetWorkingPath and read at
// GetWorkingPathAtPassStart; ResolveConflicts; LogChanges; and
// UncreateAllObjects when the commit fails or the run ends without
// completing. Once a commit has moved everything into place the manager is
// committed until the next Reset: the placeholder calls and the uncreate
// calls then change nothing on disk, so a late rollback cannot destroy the
// installed product.
//
// No lock: the engine never lets two threads use it at once.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CommitJournal.h"
#include "ConflictResolution.h"
#include "InstallResult.h"
#include "OperationList.h"
#include "Repack/InstallerFile.h"
#include "UninstallInfo.h"

// winbase.h's DeleteFile macro would rename the request below; windows.h
// came first (InstallResult.h) and is guarded, so it does not come back.
#ifdef DeleteFile
#undef DeleteFile
#endif

namespace Vardmoor {

struct FileHandle;

// What is at a path over one pass.
enum ObjectState : int32_t {
    nothingIsHere = 0,               // nothing; nothing happens
    fileWillBeRemoved = 1,           // a file; it is removed
    fileWillBeCreated = 2,           // nothing; a file is created
    fileWillBeReplacedByFile = 3,    // a file; a new file replaces it
    fileWillBeReplacedByFolder = 4,  // a file; a new folder replaces it
    fileIsHere = 5,                  // a file; it stays
    folderWillBeRemoved = 6,         // a folder; it is removed
    folderWillBeCreated = 7,         // nothing; a folder is created
    folderWillBeReplacedByFile = 8,  // a folder; a new file replaces it
    folderIsHere = 9,                // a folder; it stays
};

// The enumerator name; "???" outside 0 to 9.
const char* GetObjectStateName(int32_t state);

enum class ObjectKind : int32_t { none = 0, file = 1, folder = 2 };

// The kind at the start and at the end of a state's pass.
ObjectKind KindBeforeState(int32_t state);
ObjectKind KindAfterState(int32_t state);

// One object at one pass.
// A run holds one for every pass of every item it plans: its flags are bits.
struct PassState {
    int32_t state = nothingIsHere;
    // Not owning: the operations own their records for the run.
    const UninstallInfo* uninstall = &DefaultUninstallInfo;
    bool created : 1 = false;  // the placeholder this pass creates exists at its working path
    bool removed : 1 = false;  // what this pass removes was deleted after the commit
    bool requested : 1 = false;  // a folder asked for itself in this pass, not only as a parent
    // The pass removed the item before a new file took its place (1 or 6
    // became 3 or 8): withdrawing the file leaves the removal.
    bool removedFirst : 1 = false;
    // The file this pass adds is written only after the commit, by its own
    // writer: no placeholder, nothing moved or removed for it.
    bool afterCommit : 1 = false;
    // An output wrote the file this pass makes whole (MarkWritten).
    bool written : 1 = false;
    // The journal names the placeholder made, with its identity.
    bool madeJournaled : 1 = false;
    // What the item this entry describes is on its volume, whatever its
    // name (File::ItemIdentity; 0 when not known): for a created entry its
    // placeholder, for pass 0 the old item, asked when the commit begins
    // for one it moves aside or removes. Every step of the commit, the
    // rollback and the removal acts on that item alone.
    uint64_t identity = 0;
    uint32_t volume = 0;  // the volume's serial that goes with identity
    // The last path component in this pass: the final name, a working name
    // ending in ".temp", or after the commit a trash name. A root's name is
    // the whole root text.
    std::string name;
};

struct KnownObject {
    // The folder that holds the item; null for a root. Not owning: objects
    // go only all together.
    KnownObject* parent = nullptr;
    bool readOnly = false;  // as found on disk when the object was created
    // A reparse point (junction, symbolic link) when the object was created.
    bool link = false;
    // A location folder of the run (the destination, the uninstall folder, a
    // target or source folder): links below it are never followed.
    bool linkBoundary = false;
    bool optional = true;   // cleared by every non-optional request on it or below it
    std::vector<PassState> passes;  // index: pass; never empty
    const std::string* key = nullptr;  // the map's key of this object
    // Where the item's name is the 8.3 alternate name of an entry whose own
    // name is another: that name (asked once, where it matters).
    std::string longName;
    bool longNameAsked = false;
};

// Orders keys as the file system compares names (every letter of Unicode
// folded, as Windows folds it): one key for every spelling of one item, a
// folder before everything below it, and everything below it one run.
struct ConflictKeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using ObjectMap = std::map<std::string, KnownObject, ConflictKeyLess>;

// The change list's collections: key to the uninstall record of the
// object's last pass, and sets of keys.
using ChangeMap = std::map<std::string, const UninstallInfo*, ConflictKeyLess>;
using ChangeSet = std::set<std::string, ConflictKeyLess>;

// One entry of a folder as listed from the disk.
struct ListedEntry {
    std::string name;
    bool isDirectory;
    bool isLink;
    std::string shortName;  // the 8.3 alternate name a lookup also matches; empty when none
};

// How many placeholder files a run keeps open for Execute at most. Under
// Wine the server holds a Unix descriptor for every open file of every
// process of the prefix, and the process one of its own, up to the limit
// the machine sets (as low as 4096), past which every open fails: a run
// keeps open at most half of what the server could still open when the
// placeholders are made, and never more than the bound, which is also all
// that Windows, or a Wine that does not tell, gets. A placeholder kept
// saves its writer two opens and two closes (the file checked for its
// attributes, then opened for its data), which under Wine cost more than
// what each further open file adds to the next ones made. Beyond that a
// placeholder is closed as it is made and its writer opens it again.
inline constexpr size_t KeptPlaceholderBound = 16384;
// The bound for that many free descriptors (File::GetFreeFileDescriptors;
// 0 when not told), and for what the server tells now.
size_t KeptPlaceholderLimit(uint32_t freeDescriptors);
size_t KeptPlaceholderLimit();

// A folder as listed once, while planning or at the commit.
struct FolderListing {
    std::vector<ListedEntry> entries;
    // Every name and 8.3 alternate name listed, and every name recovery put
    // back since, folded: a name not here is not there, while nothing but
    // recovery has changed the folder.
    std::set<std::string> names;
    std::set<std::string> links;  // the names of the links among them, folded
    bool complete = false;  // the enumeration ran to its end
};

// One object the commit moves into place, as planned before the first
// move. Its working and final paths follow from the object until the names
// change after the whole commit (ConflictManager::MovePaths): a commit of
// many files holds no path of each.
struct PlannedMove {
    KnownObject* object;
    uint32_t pass;  // the pass whose item it is
    std::string trash;  // empty when nothing is at the final name
};

class ConflictManager {
public:
    // Holds a use of "Vardmoor::Using::GlobalUse" for its lifetime.
    ConflictManager();
    ~ConflictManager();
    ConflictManager(const ConflictManager&) = delete;
    ConflictManager& operator=(const ConflictManager&) = delete;

    // ---- The model -------------------------------------------------------------
    // The most pass states the model holds, all objects together. An object
    // keeps one for every pass up to the last that names it, so a script's
    // passes times its items decide what planning holds: once the model
    // holds this many, every request, and every item a folder request meets
    // below the folder, is an ERROR "The installer file list plans more
    // than <bound> item passes ..." naming the path and the pass.
    static constexpr size_t MaxPassStates = 1000000;

    // Drops every object, closes every placeholder kept open, keeps none
    // from then on, and ends the committed state.
    void Reset();
    // The object of the key, created from the disk when new (every missing
    // ancestor too, at pass 0), its pass list extended up to the pass.
    KnownObject* FindOrCreateObject(uint32_t pass, const std::string& key);
    // Appends pass states up to the pass, each following from the kind in
    // which the previous one leaves the object.
    void ExtendPassStates(uint32_t pass, KnownObject* object);
    // Gives the object's entry at the pass its working name: the pass-0 name
    // and the suffix (always ".temp"), or the name, a dot, eight hex digits
    // and the suffix when that is taken on disk, by another entry of the
    // object, or by a sibling (its key's last component or any name it
    // carries).
    void MakeWorkingName(uint32_t pass, KnownObject* object, const char* suffix);
    // Where the item is during the pass: the names of the object and its
    // folders at that pass (or their last pass), joined with '\'.
    std::string BuildWorkingPath(uint32_t pass, const KnownObject* object) const;
    // The key at pass 0, else the working path of the pass before.
    std::string BuildWorkingPathAtPassStart(uint32_t pass, const KnownObject* object) const;
    // One less than the longest pass list; 0 without objects.
    uint32_t GetLastPass() const;
    // Every object in key order, for walks (nothing may be added or removed
    // through it).
    const ObjectMap& GetObjects() const { return objects_; }
    // The object of the path ('/' or '\', trailing separators ignored) or
    // null; never creates one.
    const KnownObject* FindObject(const std::string& path) const;

    // ---- Requests (ConflictCheck only) ------------------------------------------
    // Keys are the paths with '/' as '\' and repeated separators collapsed,
    // compared as the file system compares names. Every request refuses,
    // with an ERROR naming the path and before it changes anything: a name
    // the file system would read as another ("." or ".." parts, a part that
    // ends in a dot or a blank, a ':' after the root, as in "x::$DATA"), a
    // device name (CON, NUL, COM1, ... with or without an extension), a key
    // of 260 characters or more, a path with a link (a reparse point
    // when first probed) between the location folder that holds it (the
    // run state's destination, uninstall, target or source folder at the
    // time of a request; one whose path lies below the destination's is
    // the destination's) and the item, and one whose name there, or a
    // folder's on the way, is the 8.3 alternate name of an entry with
    // another name ("A_LO~PHD.TXT" for "A Long File Name.txt"): one item
    // is never planned under two keys.
    //
    // The pass creates or replaces the file. Pass 0, a relative path, a path
    // of 260 characters or more, a folder in the way and the conflict
    // policy's refusal are errors; see the state table in the source.
    InstallResult AddFile(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                          const ConflictResolution& conflict, bool optional);
    // The pass creates the folder, or keeps it and applies the folder policy
    // to what it holds.
    InstallResult AddFolder(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                            const ConflictResolution& conflict, bool optional);
    // The request; with optional, an ERROR or CANCEL comes back as a WARNING
    // with the same message. The operations call these two.
    InstallResult AddFileOrWarn(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                const ConflictResolution& conflict, bool optional);
    InstallResult AddFolderOrWarn(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                  const ConflictResolution& conflict, bool optional);
    // The pass removes the file; a missing one is a WARNING.
    InstallResult DeleteFile(uint32_t pass, const std::string& path);
    // The pass removes the folder and everything below it.
    InstallResult DeleteFolder(uint32_t pass, const std::string& path);

    // Makes every folder from the root down to the folder exist in the pass;
    // the folder's own object goes to *folderObject.
    InstallResult CreateFoldersForPath(uint32_t pass, const std::string& folder, const UninstallInfo* uninstall,
                                       KnownObject** folderObject = nullptr);
    // The folder policy against what the folder holds; with replace,
    // everything below it is marked for removal.
    InstallResult ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folder,
                                                        const ConflictResolution& conflict, bool warn);
    // Reads an existing folder tree from the disk into objects, at most depth
    // levels. A folder that is a link (reparse point) is one item: it is never
    // read, whether it is the folder given or one below it.
    InstallResult FindObjectsRecursive(uint32_t pass, const std::string& folder, int depth);
    // *empty: nothing lies below the folder after the pass.
    InstallResult IsFolderEmptyAfterPass(uint32_t pass, const std::string& path, bool* empty);

    // ---- Queries (every phase; each registers a new path from the disk) ----------
    // The path is handed out to be opened by path: a placeholder kept open
    // for the item is closed first (see TakePlaceholder).
    std::string GetWorkingPath(uint32_t pass, const std::string& path);
    // Pass 0: the path as given.
    std::string GetWorkingPathAtPassStart(uint32_t pass, const std::string& path);
    // The location folder that holds the item (links below it are never
    // followed), by its name at the pass: the base from which the item's
    // working file is opened without links (File::OpenWithoutLinks). Empty
    // when no location folder holds it.
    std::string GetLinkBase(uint32_t pass, const std::string& path) const;
    ObjectKind GetObjectKindBefore(uint32_t pass, const std::string& path);
    ObjectKind GetObjectKindAfter(uint32_t pass, const std::string& path);
    // A pass after this one changes the item.
    bool IsChangedInLaterPass(uint32_t pass, const std::string& path);
    // The pass's placeholder exists and the pass leaves a file.
    bool FileWasCreatedInPass(uint32_t pass, const std::string& path);

    // ---- Withdrawing an output (Execute) ------------------------------------------
    // The pass gives up the file it was to create or replace (an output that
    // failed): its working file is deleted and the entry goes back to what
    // the previous pass left, as do the later passes that only carry it, so
    // the commit moves nothing for it, the removal removes nothing and the
    // change list does not name it. The folders the pass was to create for
    // it alone (not asked for themselves, nothing else lies in them in this
    // pass or later) go back too. True also when the pass makes no file there (nothing to
    // withdraw). False, changing nothing, when a later pass has its own
    // request on the path or the install is committed. A working file or
    // folder that cannot be deleted stays where it is, the entry goes back
    // all the same, and *warning tells.
    bool WithdrawFile(uint32_t pass, const std::string& path, InstallResult* warning = nullptr);

    // An output that made the pass's working file for the path anew (what
    // lay at its name went first) tells its identity through the file it
    // made, so that the commit still knows the file as the install's own;
    // the journal learns it too. Nothing for a path the pass makes no
    // placeholder for.
    void NoteWorkingFileMade(uint32_t pass, const std::string& path, FileHandle* file);

    // Whether an output wrote the file the pass makes at the path whole:
    // set when its writer closes it, cleared when an output gives it up.
    // Withdrawing the file clears it too. Nothing for a path it does not know.
    void MarkWritten(uint32_t pass, const std::string& path, bool written);
    bool IsWritten(uint32_t pass, const std::string& path) const;

    // ---- Files written after the commit (Postflight) -----------------------------
    // The file the pass adds (a shortcut, the install log) is written only
    // after the commit. An empty placeholder committed in its place would be
    // all a kill or a full disk leaves of it: it gets none, and its writer
    // writes it whole at its working path once the commit is done and
    // replaces the old item with it in one step (File::Replace). The old
    // item stays until then, and the change list names it as planned.
    void WriteAfterCommit(uint32_t pass, const std::string& path);
    // The working file of such a writer, journaled before it is made (file
    // null: a file at that name that is still empty is what the next run
    // takes back) and once made and open, with its identity, so that an end
    // before its replace leaves nothing the next run does not take back.
    // Nothing outside the journaled destination, or when no commit of this
    // manager is journaled. An ERROR when the journal cannot be sealed: the
    // writer makes nothing then (file null) or deletes what it made.
    InstallResult NoteWrittenAfterCommit(const std::string& working, FileHandle* file);
    // The run is over, its files written after the commit included: its
    // journal goes. A committed run whose removal left something keeps it
    // for the next run.
    void EndRun();

    // ---- Finishing a run that was ended (before planning) -------------------------
    // A run into a destination that exists journals there what it makes,
    // moves and removes, each part sealed by a record only this program can
    // write before the step it covers (CommitJournal.h), so that a run ended
    // from outside is finished by the next: BeginRecovery first finishes
    // every such journal of the destination (FinishEndedCommit); an ERROR
    // there stops planning, which over a half-restored tree would mix two
    // runs. Until EndRecovery, planning then reads each folder it meets
    // once: that listing answers for the names it does not hold, which
    // planning looks up neither as items nor as working names (under Wine
    // each lookup of a missing name reads the whole folder). *held true once
    // it holds the destination's lock: what the run says from then on is
    // that folder's to log, even when it stops.
    InstallResult BeginRecovery(const std::string& destination, bool* held = nullptr);
    void EndRecovery();

    // ---- Placeholders, commit and rollback ---------------------------------------
    // The placeholders of every pass, stopping after the first pass that fails;
    // what it reports goes into the install log entry too.
    void CreateAllObjects(MessageList& messages);
    // Empty files and folders at the working paths of the pass, in key order.
    // An item already at a working path is not touched and fails as any
    // creation does (a WARNING for an optional object). False after the
    // first failure that stays an ERROR.
    bool CreateObjects(uint32_t pass, MessageList& messages);
    // Placeholder files are kept open, up to the limit at once (0, as after
    // Reset, keeps none), for the output that writes them to take, so that
    // each is opened once. Set by a run whose Execute takes them.
    void SetKeptPlaceholderLimit(size_t limit) { keptLimit_ = limit; }
    // Hands the placeholder kept open for the file the pass makes at the
    // path to the caller, which closes it from then on; false, changing
    // nothing, when none is kept (beyond the limit, already taken or
    // closed) or the caller's file is open. Every placeholder still kept is
    // closed before anything else may need its path: GetWorkingPath and
    // GetWorkingPathAtPassStart of the item, WithdrawFile, the uncreate
    // calls, the commit's first move and Reset. A close that fails there is
    // reported as a failed placeholder is: by the next uncreate call, or by
    // the commit, which then moves nothing and returns false (a WARNING that
    // it goes on past for an optional object).
    bool TakePlaceholder(uint32_t pass, const std::string& path, InstallerFile* file);
    // Deletes the placeholders (and what was written into them), last pass
    // first; never stops early.
    void UncreateAllObjects(MessageList& messages);
    void UncreateObjects(uint32_t pass, MessageList& messages);
    // The placeholder's place in the journal's list; SIZE_MAX where the
    // journal lists none for it.
    size_t PlaceholderStep(const KnownObject& object, uint32_t pass) const;
    // The commit, children before their folders: false when a move failed
    // and every move was undone (the error first in the messages, then the
    // moves that could not be undone). On success the removal follows; its
    // errors leave the commit successful. Every move and deletion below a
    // location folder acts on the item as itself, anchored to that folder
    // (File::MoveBelow): a folder on the way or the item being a link, or
    // another item than the one the install made or found there, makes the
    // step an ERROR naming the path (a WARNING where a placeholder is taken
    // back), and what lies there is left alone. Placeholders are made only
    // where no folder from the location folder down is a link by its
    // attributes, through the checked open.
    bool ResolveConflicts(MessageList& messages);
    // Deletes what the pass removed or replaced, from where it lies after the
    // commit, and only that item (what lies at its name that is not stays);
    // a replaced item whose replacement was never made stays, and so does
    // an item this commit has just moved into place (a line in the install
    // log tells). False when something was left to delete.
    bool RemoveObjects(uint32_t pass, MessageList& messages);
    void ApplyNameChange(KnownObject* object, const std::string& workingName, const std::string& finalName,
                         const std::string& trashName);
    // Everything was moved into place; until the next Reset.
    bool IsCommitted() const { return committed_; }

    // ---- Change list -----------------------------------------------------------------
    // Adds the net effect of all passes per key; a key already present keeps
    // its entry. The same collection may be passed twice.
    void GetChanges(ChangeMap& addedFiles, ChangeMap& replacedFiles, ChangeSet& removedFiles, ChangeMap& addedFolders,
                    ChangeMap& replacedFolders, ChangeSet& removedFolders) const;
    // One localized line per change into the install log.
    void LogChanges() const;
    // Diagnostics on standard error.
    void DumpChangeList() const;
    void DumpKnownObjects() const;

private:
    // Nothing can lie below the folder on disk: it was not there as a folder
    // when first probed, and planning has made nothing yet. False for null.
    bool IsKnownEmpty(const KnownObject* folder) const;
    // The names of a folder's items (the roots' for null).
    // Another item of the object's folder (another root for a root) that
    // carries the name, folded: by its key, or as a working name handed
    // out, which is the item's own name followed by ".temp" or by a dot,
    // eight hex digits and ".temp". Null when none does.
    const KnownObject* NameHolder(const KnownObject* object, const std::string& name) const;
    // The new object's pass 0 from one probe of the disk, in its folder
    // (null for a root).
    KnownObject* CreateFromDisk(KnownObject* object, const std::string& key, KnownObject* parent);
    std::string ChooseWorkingName(const KnownObject* object, const std::vector<size_t>& renamed,
                                  const char* suffix);
    void RenameClashingSibling(KnownObject* sibling, const std::string& name);
    // The objects below the key, in key order: from BelowBegin while IsBelow.
    ObjectMap::iterator BelowBegin(const std::string& key, std::string* prefix);
    bool IsBelow(ObjectMap::const_iterator it, const std::string& prefix) const;
    // The object's long name (KnownObject::longName), from its folder's
    // listing: the one planning keeps, or one read for it.
    const std::string& LongNameOf(KnownObject* object);
    // The refusals every request makes first; the object is null when they refuse.
    InstallResult BeginRequest(uint32_t pass, const std::string& key, const char* method, KnownObject** object);
    // The ERROR of a request at the path once the model holds MaxPassStates
    // pass states; SUCCESS before.
    InstallResult PassStatesLeft(uint32_t pass, const std::string& path, const char* method) const;
    // Drops the object's pass states from the index on.
    void TruncatePassStates(KnownObject* object, size_t from);
    // Notes the run state's location folders as link boundaries.
    void NoteLinkBoundaries();
    // The deepest location folder above the object; null when none holds it.
    const KnownObject* LinkBaseOf(const KnownObject* object) const;
    // False when a folder from the location folder at basePath (built for
    // the same pass as path, so both carry the same working names) down to
    // the item at path, or the item, is a link by its attributes; with
    // resolve, also when the item resolves elsewhere (a link to a file, as
    // Wine shows one). Attributes tell every link on Windows for a request a
    // part; resolving costs about three, so it is kept for the items whose
    // move or deletion a link would turn onto what it points at: the old
    // items the commit moves aside and the files the removal deletes.
    // itemKind, when given, receives what the walk found at path
    // (File::HasLinkBelow), so the step that follows need not ask again.
    bool IsLinkFree(const std::string& path, const std::string& basePath, bool resolve,
                    uint32_t* itemKind = nullptr);
    // The same below the object's location folder, its path built as the
    // object's is: at the pass, or at the pass's start. True without one
    // (itemKind then FileKind::NotAsked).
    bool IsLinkFreeAt(uint32_t pass, const KnownObject* object, const std::string& path, bool resolve = false,
                      uint32_t* itemKind = nullptr);
    bool IsLinkFreeAtPassStart(uint32_t pass, const KnownObject* object, const std::string& path,
                               bool resolve = false, uint32_t* itemKind = nullptr);
    // The object's folder at the pass is one this install's placeholders
    // made (it is at a working name it was created under), so nothing but
    // the install's own items lies in it, none yet at its final name.
    bool LiesInMadeFolder(uint32_t pass, const KnownObject* object) const;
    // Closes the object's kept placeholders (every kept one for null),
    // keeping a failed close for ReportLateCloses.
    void CloseKept(const KnownObject* object);
    // Moves the failed closes into the messages; true when one is a failure.
    bool ReportLateCloses(MessageList& messages);

    // The folder's entries as the disk holds them now.
    static void ListFolder(const std::string& folder, FolderListing* listing);
    // No layer of the file stack answers for names that a folder's listing
    // does not show.
    static bool ListingsShowEveryName();
    FolderListing& ListingOf(const std::string& folder);
    // While planning: the folder's one listing shows that nothing is at the
    // name in it, where a lookup would match the same names. False where
    // it was not listed, or where listings do not show every name.
    bool IsListedAbsent(const KnownObject* folder, const std::string& name) const;
    bool IsUnderLink(const KnownObject* folder) const;
    // Where a step finds the object's item: below its location folder as
    // it is named at the pass (or at the pass's start), else below the
    // destination the run journals, resolved once a run; empty base where
    // neither holds it (steps by path).
    struct Anchor {
        std::string base;
        const std::string* resolved = nullptr;
    };
    Anchor AnchorAt(uint32_t pass, const KnownObject* object, bool atPassStart = false);
    // A move or a deletion of the item at the anchor, as itself and, with an
    // expected identity, only that item (File::MoveBelow, File::DeleteBelow);
    // by path without a base. With the retries of MoveFileWithRetry and
    // DeleteFileWithRetry: only a step the system refused is tried again.
    // A deletion removes a file, or a folder (a link as the link alone) only
    // when empty.
    // left as File::MoveBelow gives it.
    ItemOutcome MoveStep(const Anchor& anchor, const std::string& from, const std::string& to,
                         const ItemIdentity& expected, std::string* left = nullptr);
    ItemOutcome DeleteStep(const Anchor& anchor, const std::string& path, const ItemIdentity& expected, bool file,
                           bool retry = true);
    // The identity an entry keeps, as the file layer asks for it.
    static ItemIdentity IdentityOf(const KnownObject& object, uint32_t pass);
    // The identity of what the pass's removal deletes for the object: the
    // last placeholder made before the pass, else the old item.
    static ItemIdentity RemovedIdentity(const KnownObject& object, uint32_t pass);
    // The same, with what the commit saw of it where it is the old item.
    ItemIdentity SeenRemoved(const KnownObject& object, uint32_t pass) const;
    // Seals the removal's deletions journaled since the last seal to the
    // disk (Steps), or the one just journaled as a process ended from
    // outside keeps it (Step); false, with the ERROR in the messages, when
    // that fails.
    bool SealRemovalSteps(MessageList& messages);
    bool SealRemovalStep(MessageList& messages);
    // A power cut inside a batch loses at most these, each still checked by
    // what was seen of it when tried again; a flush of the journal and the
    // registry for each would cost more than the deletion.
    static constexpr size_t RemovalStepsPerSeal = 32;
    // The path as the journal names it: relative to the journal's folder,
    // or below a location folder outside it as "<n>" and the rest; empty
    // where neither holds it.
    std::string Journaled(const std::string& path) const;
    // The journal's anchors: every location folder outside the journal's
    // own that is there before the run, or the nearest folder above it that
    // is.
    void FindJournalAnchors();
    // Before the first placeholder: the journal, sealed with every
    // placeholder to be made; after the last, sealed with what was made.
    InstallResult BeginJournal(uint32_t last);
    InstallResult SealPlaceholders(uint32_t last);
    // Before the first move: the identities of the old items the commit
    // moves aside or the removal deletes, and the journal sealed with the
    // moves. An ERROR when one is reached through a link or the journal
    // cannot be sealed: nothing is moved.
    InstallResult PrepareMoves(const std::vector<PlannedMove>& moves, uint32_t last);
    // After the last move, before the first deletion: the journal sealed
    // with what the removal deletes.
    InstallResult SealRemoval(uint32_t last);
    // What the pass's removal deletes for the object: true with where it
    // lies now and whether it is a file. False when nothing: done already,
    // a state that removes nothing, a replacement never made, or what this
    // commit has just put there (a line in the install log tells, with log).
    bool FindRemoval(uint32_t pass, const KnownObject& object, bool log, std::string* path, bool* file) const;
    // Whether something lies at each planned move's final name and, where
    // it does, the trash name it goes aside to: free on disk and not the
    // final name of a move made before it.
    void NameTrash(std::vector<PlannedMove>& moves);
    // Where the planned item lies and where it goes.
    void MovePaths(const PlannedMove& move, std::string* working, std::string* final) const;
    // The object's item was moved in where nothing was to move aside: the
    // removals that would delete what lies at its final name have nothing
    // left to remove there.
    void KeepPlaced(KnownObject* object, const std::string& final);

    ObjectMap objects_;
    size_t passStates_ = 0;  // of all objects
    std::set<std::string> linkBoundaries_;  // folded keys
    std::string lastLocations_[4];          // as last noted, to skip the folding
    std::map<std::string, std::string> resolvedBases_;  // folded working path: resolved path ("" when it cannot be)
    // Folded final paths the commit moved items to, with the item.
    std::map<std::string, const KnownObject*> placed_;
    // What the commit saw of each old item it moves aside or removes, just
    // before the first move: nothing writes those items from then on, so
    // the journal checks all of it before a later run acts on one.
    std::map<const KnownObject*, ItemIdentity> oldSeen_;
    // Each removal's place among the journal's removal lines, by object and
    // pass, and the deletions done since the journal was last sealed.
    std::map<std::pair<const KnownObject*, uint32_t>, size_t> removalSteps_;
    size_t unsealedSteps_ = 0;
    // The placeholders made since the journal was last sealed.
    size_t unsealedMade_ = 0;
    bool recovering_ = false;
    // With its trailing '\'; where the run journals its changes.
    std::string destination_;
    // With its trailing '\': the destination, or where it is not made yet
    // the nearest folder above it that is; the journal lies there.
    std::string journalFolder_;
    struct JournalAnchor {
        std::string folder;  // with its trailing '\'
        size_t number;
    };
    std::vector<JournalAnchor> anchors_;  // longest first
    CommitJournalWriter journal_;  // open from before the first placeholder to the end of the run
    bool removalLeft_ = false;      // the committed removal left something to delete
    bool movesLeft_ = false;        // the failed commit's rollback left a move it could not undo
    // Each placeholder's place in the journal's list, as its place lines
    // gave it: an output withdrawn since takes none of the later ones'.
    std::map<std::pair<const KnownObject*, uint32_t>, size_t> placeholderSteps_;
    bool writesAfterCommit_ = false;  // a file of the journaled destination is written after the commit
    std::map<std::string, FolderListing, ConflictKeyLess> listings_;
    bool placeholdersStarted_ = false;
    bool committed_ = false;
    // Open placeholders by object and pass, until taken or closed.
    std::map<std::pair<const KnownObject*, uint32_t>, InstallerFile> kept_;
    size_t keptLimit_ = 0;
    MessageList lateCloses_;
};

// Finishes what runs ended from outside left in the destination, from the
// journals that records of this program name there, each checked against
// its record's digest (CommitJournal.h), holding the destination's lock
// (with below, that of the folder not made yet at that path below it, on
// whose behalf it runs), waited for as HoldDestinationLock does with the
// waiter: *handedOver true when it said another copy took over, and nothing
// was done; an ERROR naming the lock when it cannot be had or its wait was
// given up. A record whose run still goes on in another process (a run into
// another folder below this one) is passed over (TakeEndedRun). A record
// belongs to the folder it names by identity: a folder moved or renamed
// since is finished where it lies now, and a folder at its path that is
// another (made anew, or restored from a copy) is not acted on. Ended
// inside its removal, a run's removal is finished; ended before (in its
// placeholders, its outputs or its moves) it is rolled back as its own
// rollback would have: each move undone, newest first, then every
// placeholder it made deleted. Each step acts only on the item the journal
// names by its identity and what was seen of it, anchored to the
// destination, and is journaled as done (in small sealed batches) so that a
// later run never takes it again: what lies at a name that is not that item
// stays (a line in the install log tells), a folder goes only once empty,
// and a folder on the way that is a link stops the step. Each step is a
// line in the install log. MESSAGE "An installation that was ended ..."
// when something was finished; the record stays, owed, until the install
// log's entry is written (DropLoggedCommitRecords). An ERROR, in the install
// log too, when a journal does not match its record, is gone while its
// record is open, is a copy in a folder restored from one, or a step of a
// rollback fails: it says what was left and what the user can do, nothing
// further is done, and the record stays for the run that can finish it.
// Start-up calls it before anything reads the game; BeginRecovery before
// planning. *held true once it holds the lock: from then on what it says
// is the folder's to log, even when it stops.
InstallResult FinishEndedCommit(const std::string& destination, const LockWaiter& waiter = nullptr,
                                bool* handedOver = nullptr, const std::string& below = std::string(),
                                bool* held = nullptr);


// The key of a path: '/' as '\', repeated separators after the root
// collapsed, as the file system reads them.
std::string MakeConflictKey(const std::string& path);

// Why the file system would read the key's name as another item's ("alias":
// "." or ".." parts, a part ending in a dot or a blank, a ':' after the
// root) or as a device ("device"); null when it reads it as written.
const char* ConflictKeyAlias(const std::string& key);

// The one conflict manager, second of the install layer's globals.
extern ConflictManager g_conflictManager;

// ERROR "{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not
// absolute)" when the path has no root.
InstallResult IsAbsolutePath(const std::string& path);

// The trash name: base.extension, or base.%08x.extension while that is
// taken: on disk, or where given, by what taken says of a candidate.
std::string MakeUniqueName(const std::string& base, const std::string& extension,
                           const std::function<bool(const std::string&)>& taken = nullptr);

// Moves (never replacing) or deletes (a folder only when empty) with
// retries: at most 50 tries, pausing 100, 200, 300 ... ms, giving up once a
// failed try finds the budget spent; each failed try writes a line to the
// install log. False at once, without a line, when a path is empty or
// nothing is at the source.
bool MoveFileWithRetry(const std::string& from, const std::string& to);
bool DeleteFileWithRetry(const std::string& path);

// The retry budget for that many installed bytes: 0.00006 ms a byte, at
// least 5000 and at most 300000 ms. The move and the delete budgets are
// each worked out once, from the run state's installed bytes at their first
// use in the process.
uint32_t ComputeRetryBudget(uint64_t installedBytes);
// Test seams: the tick clock and the sleep of the retries (null: the
// system's own), and budgets worked out again at their next use.
void SetRetryClock(uint64_t (*ticks)(), void (*sleep)(uint32_t milliseconds));
void ResetRetryBudgets();

}  // namespace Vardmoor
