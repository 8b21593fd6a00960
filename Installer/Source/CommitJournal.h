// The journal of a run's changes to its destination, and the records that
// vouch for it. The program runs elevated in a folder users may write, so
// nothing that lies there is trusted on its own word: a run that plans
// changes in its destination writes its journal there ("Vardmoor Commit
// <run>.temp", a name of its own per run) in parts, and seals each part
// before the step it covers: the part is written, flushed to the disk, and
// its size and digest go into the run's record in the local machine's key
// of this program, which only an administrator can change. A run ended from
// outside leaves both behind; the next run into that destination finishes
// from the sealed part of a journal that a record names and whose bytes
// match its digest, and from nothing else (FinishEndedCommit).
//
// The journal's lines end with "\r\n"; fields are separated by tabs; paths
// are relative to the folder that holds the journal (the destination, or
// where that is not made yet the nearest folder above it that is there) or
// to an anchor; identities are File::FormatItemIdentity
// texts. Each part ends with its mark:
//
//   Vardmoor commit journal <tab> 3      the first line
//   anchor <tab> n <tab> path <tab> identity
//                                        a folder outside the journal's own (n from 1), as
//                                        resolved, with its identity: a location folder of
//                                        the run that is there before it, or the nearest one
//                                        above it that is; a path "<n>rest" lies below it
//   place <tab> F|D <tab> path           each placeholder to be made, in the order made
//   placed                               sealed before the first placeholder
//   made <tab> n <tab> identity          placeholder n (from 0) was made, and is that item;
//                                        sealed as they are made, in batches
//                                        (PlaceholdersPerSeal)
//   made all                             sealed once every placeholder is made; a made
//                                        line may follow, sealed alone, for a placeholder
//                                        an output made anew
//   move <tab> working <tab> final <tab> trash <tab> new identity <tab> old identity
//                                        each move of the commit (trash and the old
//                                        identity empty where nothing was moved aside)
//   moves                                sealed before the first move
//   remove <tab> path <tab> identity     what the removal deletes, where it lies after the moves
//   committed                            sealed after the last move, before the first deletion
//   after <tab> path <tab> identity      a file written after the commit at its working name,
//                                        sealed alone before it is made (identity empty)
//                                        and again once made, before it is written
//   done <tab> step                      a step of the removal or of a rollback was taken
//                                        (r n: removal n deleted; m n: move n's new item
//                                        moved back; o n: its old item back; p n:
//                                        placeholder n deleted; a n: file n written after
//                                        the commit deleted), in any part after the first,
//                                        sealed in small batches: an id the file system
//                                        hands on to a new item is never acted on again
//
// Identities carry what was seen of the item as the step was journaled (its
// size and last-write time) where that holds until the step is taken: the
// old item each move sets aside and each item the removal deletes, which
// nothing writes once the commit begins, and the new file each move puts in
// place, written and closed by the time the move lines are. A placeholder,
// whose outputs write it after it is journaled, is known by its volume and
// index alone; the progress lines keep those from being acted on twice.
//
// A record is one REG_SZ value named after the run: "3", the destination's
// resolved path, the destination folder's identity ("-" where it has none,
// as a drive's root), the journal's name, its identity, the size sealed,
// the SHA-1 of those bytes in hex, and "open", or once every step is done
// "finished" (only the journal is left to go) or "owed" (the same, and the
// install log's entry of the finish is not yet written); tab-separated. It
// is written first with size 0 (identity and digest "-"), before the
// journal is made: such a record vouches for nothing but the journal's name.
// A record belongs to the folder at its path as the system resolves it,
// compared as it is (under Wine and in a case-sensitive folder on Windows
// "game" and "GAME" are two folders), when that folder is the one it names
// by identity; a folder moved or renamed since is found by its identity.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "InstallResult.h"
#include "System/File/File.h"
#include "System/Hash/Hash.h"

namespace Vardmoor {

struct FileHandle;

// What a journal may hold, which a plan whose journal would pass is refused
// for before anything is made (the reader reads at most this much).
inline constexpr int64_t MaxCommitJournalBytes = int64_t(64) << 20;
// The bound in use: MaxCommitJournalBytes but for a test's (0 restores it).
int64_t CommitJournalBound();
void SetCommitJournalBound(int64_t bytes);

// The registry key of the records, below "Software\Vardmoor Entertainment\"
// of the local machine.
inline constexpr const char* CommitRecordKey = "Vardmoor Updater\\Commits";

// The placeholders journaled as made between two seals: a run ended while
// they are made leaves at most these made with no sealed line, and none
// past them was made.
inline constexpr size_t PlaceholdersPerSeal = 32;

namespace CommitMark {
inline constexpr const char* Header = "Vardmoor commit journal\t3";
inline constexpr const char* Placed = "placed";
inline constexpr const char* MadeAll = "made all";
inline constexpr const char* Moves = "moves";
inline constexpr const char* Committed = "committed";
}  // namespace CommitMark

struct CommitRecord {
    std::string run;          // the value's name
    std::string destination;  // resolved, without a trailing '\'
    ItemIdentity folder;      // the destination folder's; no value where it has none
    std::string journal;      // the journal's name in the destination
    ItemIdentity journalIdentity;
    int64_t size = 0;         // the bytes sealed
    std::string digest;       // their SHA-1, 40 lower-case hex digits
    bool finished = false;
    bool owed = false;        // finished, and its install log entry not yet written
};

// The records of commits into the destination (resolved): those whose path
// is the same text, and those written for the folder itself (folder, its
// identity, when it has one, on whatever volume serial) wherever it lay;
// every record when both are empty. A value that does not read as a record
// is left out.
std::vector<CommitRecord> ReadCommitRecords(const std::string& resolvedDestination,
                                            const ItemIdentity& folder = ItemIdentity());
// IsItemAsSeen with the volume aside. Under Wine a volume's serial is the
// drive letter's that reaches it best, so a letter mapped or unmapped since
// gives the same folder another: for a folder that a journal in it, or a
// path it is known by, confirms.
bool IsItemOnAnyVolume(const ItemIdentity& expected, const ItemIdentity& found);
// With durable, flushed to the disk before it returns.
bool WriteCommitRecord(const CommitRecord& record, bool durable = true);
bool DeleteCommitRecord(const std::string& run);
// A record finished by this process whose entry the install log owes:
// kept, owed, until the entry is written (DropLoggedCommitRecords), so that
// a run ended before that leaves the entry to the next. False when this
// process owes it already (its entry tells of it once).
bool OweCommitLogEntry(const std::string& run);
void DropLoggedCommitRecords();

// The folder itself where it is there, else the nearest folder above it
// that is, with its trailing '\'; empty when none is.
std::string NearestFolder(const std::string& folder);

// The identity of the folder at the resolved path, below its parent; false
// for a drive's root, or where it cannot be asked.
bool GetFolderIdentity(const std::string& resolvedFolder, ItemIdentity* identity);

// The folder's path as the system resolves it (File::GetResolvedPath), or
// where no final path can be read (before Vista, where every link is a
// reparse point by its attributes) its full path; false when neither can
// be had.
bool ResolveFolder(const std::string& folder, std::string* resolved);

// What a wait for a destination's lock that another process holds does, as
// its waiter says each time it is asked.
enum class LockWait {
    bounded,     // waits on, up to the wait's bound: nobody sees the wait
    shown,       // waits on, without a bound: the wait is shown, and can be given up
    handedOver,  // another copy has taken over: the wait ends, without the lock
    givenUp,     // the user gave the wait up
};
// Asked with the lock's name and the destination as shown, every quarter of
// a second and whenever a message comes for the thread while the wait is
// shown; then once with ended set, when it was asked before and the wait is
// over (its answer then counts for nothing).
using LockWaiter = std::function<LockWait(const std::string& lock, const std::string& destination, bool ended)>;

// One recovery or commit into a destination at a time: the process holds
// the lock named after the destination folder's identity (its resolved path
// as it is, where it has none) from then until it ends (a process that ends
// from outside lets it go with it). While another process holds it, waits
// as the waiter says (the process's own, SetDestinationLockWaiter, when none
// is given; bounded without either): SUCCESS and *handedOver, without the
// lock, once it says another copy has taken over. An ERROR naming the lock
// when it cannot be made (another program made an object of its name that
// is not a lock, or none may be made), when a bounded wait has not had it
// within the bound (another program holding it), and when the user gave the
// wait up: never a silent success.
// With below, the lock is that of the folder not made yet at that path
// below the destination, where a run into it journals: two runs into it
// meet there, and runs into other folders below it do not.
InstallResult HoldDestinationLock(const std::string& resolvedDestination, const ItemIdentity& folder,
                                  const LockWaiter& waiter = nullptr, bool* handedOver = nullptr,
                                  const std::string& below = std::string());
// The lock's name for the destination, as HoldDestinationLock makes it.
std::string DestinationLockName(const std::string& resolvedDestination, const ItemIdentity& folder,
                                const std::string& below = std::string());
// A journal written in a folder above its run's destination is read by the
// runs into every other folder below it too, whose locks are not its run's:
// the process that writes a journal holds its run's own lock, from before
// its record is written until it ends. Before the record of a run is acted
// on, its lock is taken, after the lock of that run's recovery (waited for
// as HoldDestinationLock waits: another process finishing the same run),
// and kept until LetEndedRunGo; *running, and nothing held, while the run
// still goes on in another process; *handedOver as HoldDestinationLock's.
// An ERROR naming the lock as HoldDestinationLock's.
InstallResult TakeEndedRun(const std::string& run, const std::string& journal, const LockWaiter& waiter,
                           bool* running, bool* handedOver);
void LetEndedRunGo(const std::string& run);
// How long a bounded wait lasts, in milliseconds (a test's; 0 restores the
// 60 s bound).
void SetDestinationLockWait(uint32_t milliseconds);
// The waiter of every wait that is given none (the program's window; none
// in the tests of the library).
void SetDestinationLockWaiter(LockWaiter waiter);
const LockWaiter& GetDestinationLockWaiter();
// Tests: lets every lock go (on the thread that took them).
void ReleaseDestinationLocks();

// The journal a run writes, through the handle it made it with.
class CommitJournalWriter {
public:
    CommitJournalWriter() = default;
    ~CommitJournalWriter() { Keep(); }
    CommitJournalWriter(const CommitJournalWriter&) = delete;
    CommitJournalWriter& operator=(const CommitJournalWriter&) = delete;

    // Makes the journal new in the destination (a name of its own; one that
    // is taken is never opened) and writes its first line. An ERROR naming
    // it when it cannot be made, its record cannot be written or the
    // destination cannot be resolved.
    InstallResult Open(const std::string& destination);
    // Goes on with the journal of an ended run, read and checked against its
    // record (ReadCommitJournal) in the folder (with its trailing '\',
    // resolved as resolved): opened through the checked path as the item the
    // record names, cut back to the sealed bytes, its record then kept
    // sealed as it grows. An ERROR naming it when it cannot be.
    InstallResult Resume(const std::string& folder, const std::string& resolved, const CommitRecord& record,
                         const std::string_view& sealed);
    bool IsOpen() const { return file_ != nullptr; }
    // A line, without its end.
    void Append(const std::string& line);
    // Appends the mark (unless null), writes what was appended, flushes the
    // journal to the disk and records its size and digest: from then on the
    // record vouches for it. An ERROR when any of that fails, when any write
    // since the journal was made failed (what the record would vouch for
    // would lack those lines), or when the journal would pass its bound.
    // Without durable, neither the journal nor the record is flushed: a step
    // journaled as done, which a process ended from outside keeps and a
    // power cut may lose (the step is then checked again by its item).
    InstallResult Seal(const char* mark, bool durable = true);
    int64_t SealedSize() const { return sealed_; }
    // Every step is done: the record says so, then the journal goes, then
    // the record (with owed, it stays owed until the install log's entry is
    // written: OweCommitLogEntry). Where the journal cannot go, the record
    // stays finished, so that no later run acts on the journal again, and
    // false is returned.
    bool Finish(bool owed = false);
    // Closes the journal and leaves it and its record for the next run;
    // one never sealed goes.
    void Keep();
    // The destination as resolved, without a trailing '\'.
    const std::string& ResolvedDestination() const { return record_.destination; }
    const CommitRecord& Record() const { return record_; }

private:
    bool WritePending();

    FileHandle* file_ = nullptr;
    std::string folder_;  // the destination, with its trailing '\'
    std::string path_;
    std::string pending_;
    SHA1State digest_{};
    int64_t written_ = 0;
    int64_t sealed_ = 0;
    bool failed_ = false;  // a write failed since the journal was made
    CommitRecord record_;
};

// The sealed part of a journal, read back and checked against its record.
struct CommitJournalText {
    CommitJournalText() = default;
    ~CommitJournalText();
    CommitJournalText(const CommitJournalText&) = delete;
    CommitJournalText& operator=(const CommitJournalText&) = delete;
    char* bytes = nullptr;  // the sealed bytes, from the allocator's fallible calls
    std::vector<std::string_view> lines;  // into bytes, without their ends
};
// Reads the journal the record names in the destination (a path with its
// trailing '\', resolved as resolved) through the checked path, its sealed
// bytes whole and bounded, and checks them against the record.
// ItemOutcome::missing when no journal is there; elsewhere when the name is
// a link; other when it is another item than the record names (*copy then
// tells whether its bytes are still the ones sealed: a copy of the journal,
// as a folder restored from a copy holds) or its bytes do not match; failed
// when it cannot be read whole (held open by another program, say).
ItemOutcome ReadCommitJournal(const std::string& destination, const std::string& resolved,
                              const CommitRecord& record, CommitJournalText* read, bool* copy = nullptr);

// A line's tab-separated fields, as journals and records hold them.
std::vector<std::string> SplitJournalFields(std::string_view line);

// The SHA-1 of the bytes in lower-case hex.
std::string JournalDigest(const SHA1State& state);

}  // namespace Vardmoor
