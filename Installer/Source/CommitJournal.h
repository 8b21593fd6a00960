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
// are relative to the destination; identities are File::FormatItemIdentity
// texts. Each part ends with its mark:
//
//   Vardmoor commit journal <tab> 2      the first line
//   place <tab> F|D <tab> path           each placeholder to be made, in the order made
//   placed                               sealed before the first placeholder
//   made <tab> n <tab> identity          placeholder n (from 0) was made, and is that item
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
//
// A record is one REG_SZ value named after the run: "2", the destination's
// resolved path, the journal's name, its identity, the size sealed, the
// SHA-1 of those bytes in hex, and "open" or, once every step is done and
// only the journal is left to go, "finished"; tab-separated. It is written
// first with size 0 (identity and digest "-"), before the journal is made:
// such a record vouches for nothing but the journal's name.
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

namespace CommitMark {
inline constexpr const char* Header = "Vardmoor commit journal\t2";
inline constexpr const char* Placed = "placed";
inline constexpr const char* MadeAll = "made all";
inline constexpr const char* Moves = "moves";
inline constexpr const char* Committed = "committed";
}  // namespace CommitMark

struct CommitRecord {
    std::string run;          // the value's name
    std::string destination;  // resolved, without a trailing '\'
    std::string journal;      // the journal's name in the destination
    ItemIdentity journalIdentity;
    int64_t size = 0;         // the bytes sealed
    std::string digest;       // their SHA-1, 40 lower-case hex digits
    bool finished = false;
};

// The records of commits into the destination (resolved, as the records
// hold it); every record when empty. A value that does not read as a
// record is left out.
std::vector<CommitRecord> ReadCommitRecords(const std::string& resolvedDestination);
bool WriteCommitRecord(const CommitRecord& record);
bool DeleteCommitRecord(const std::string& run);

// The folder's path as the system resolves it (File::GetResolvedPath), or
// where no final path can be read (before Vista, where every link is a
// reparse point by its attributes) its full path; false when neither can
// be had.
bool ResolveFolder(const std::string& folder, std::string* resolved);

// One recovery or commit into a destination at a time: the process holds
// the lock named after the destination's resolved path from then until it
// ends (a process that ends from outside lets it go with it). While another
// process holds it, waits, asking handOver (when given) every quarter of a
// second; false, without the lock, once it says to stop waiting.
bool HoldDestinationLock(const std::string& resolvedDestination, const std::function<bool()>& handOver = nullptr);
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
    // it when it cannot be made or the destination cannot be resolved.
    InstallResult Open(const std::string& destination);
    bool IsOpen() const { return file_ != nullptr; }
    // A line, without its end.
    void Append(const std::string& line);
    // Appends the mark (unless null), writes what was appended, flushes the
    // journal to the disk and records its size and digest: from then on the
    // record vouches for it. An ERROR when any of that fails (or the journal
    // would pass its bound).
    InstallResult Seal(const char* mark);
    int64_t SealedSize() const { return sealed_; }
    // Every step is done: the record says so, then the journal goes, then
    // the record. Where the journal cannot go, the record stays finished,
    // so that no later run acts on the journal again.
    void Finish();
    // Closes the journal and leaves it and its record for the next run;
    // one never sealed goes.
    void Keep();
    // The destination as resolved, without a trailing '\'.
    const std::string& ResolvedDestination() const { return record_.destination; }

private:
    bool WritePending();

    FileHandle* file_ = nullptr;
    std::string folder_;  // the destination, with its trailing '\'
    std::string path_;
    std::string pending_;
    SHA1State digest_{};
    int64_t written_ = 0;
    int64_t sealed_ = 0;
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
// trailing '\') through the checked path, its sealed bytes whole and
// bounded, and checks them against the record. ItemOutcome::missing when
// no journal is there; elsewhere when the name is a link or another item;
// other when its bytes do not match; failed when it cannot be read whole.
ItemOutcome ReadCommitJournal(const std::string& destination, const CommitRecord& record, CommitJournalText* read);

// A line's tab-separated fields, as journals and records hold them.
std::vector<std::string> SplitJournalFields(std::string_view line);

// The SHA-1 of the bytes in lower-case hex.
std::string JournalDigest(const SHA1State& state);

}  // namespace Vardmoor
