#include "CommitJournal.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "App/InstallerUtilities.h"
#include "InstallerStrings.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "Win32/Registry.h"

namespace Vardmoor {

namespace {

constexpr size_t Piece = 0x10000;
int64_t g_bound = 0;
constexpr const char* RecordVersion = "3";
uint32_t g_lockWait = 0;
constexpr uint32_t LockWaitBound = 60000;

// A record of size 0 is written before its journal is made: it names the
// journal alone.
std::string FormatRecord(const CommitRecord& record)
{
    return std::string(RecordVersion) + "\t" + record.destination + "\t" +
           (record.folder.value ? File::FormatItemIdentity(record.folder) : "-") + "\t" + record.journal + "\t" +
           (record.size ? File::FormatItemIdentity(record.journalIdentity) : "-") + "\t" +
           std::to_string(record.size) + "\t" + (record.size ? record.digest : "-") + "\t" +
           (record.owed ? "owed" : record.finished ? "finished" : "open");
}

bool ParseRecord(const std::string& run, const std::string& text, CommitRecord* record)
{
    std::vector<std::string> fields = SplitJournalFields(text);
    if (fields.size() != 8 || fields[0] != RecordVersion || fields[1].empty() || fields[3].empty() ||
        fields[3].find_first_of("\\/:") != std::string::npos ||
        (fields[7] != "open" && fields[7] != "finished" && fields[7] != "owed"))
        return false;
    char* end = nullptr;
    long long size = std::strtoll(fields[5].c_str(), &end, 10);
    if (fields[5].empty() || !end || *end || size < 0)
        return false;
    if (size == 0 ? fields[4] != "-" || fields[6] != "-"
                  : fields[6].size() != 40 || !File::ParseItemIdentity(fields[4], &record->journalIdentity))
        return false;
    if (fields[2] != "-" && (!File::ParseItemIdentity(fields[2], &record->folder) || !record->folder.folder))
        return false;
    record->run = run;
    record->destination = fields[1];
    record->journal = fields[3];
    record->size = size;
    record->digest = fields[6];
    record->owed = fields[7] == "owed";
    record->finished = record->owed || fields[7] == "finished";
    return true;
}

// The held locks, by name, with the thread that took them.
std::map<std::string, HANDLE>& HeldLocks()
{
    static std::map<std::string, HANDLE> held;
    return held;
}

LockWaiter& ProcessLockWaiter()
{
    static LockWaiter waiter;
    return waiter;
}

std::vector<std::string>& OwedRecords()
{
    static std::vector<std::string> owed;
    return owed;
}

}  // namespace

std::vector<std::string> SplitJournalFields(std::string_view line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1)
        fields.emplace_back(line.substr(start, tab - start));
    fields.emplace_back(line.substr(start));
    return fields;
}

int64_t CommitJournalBound() { return g_bound ? g_bound : MaxCommitJournalBytes; }
void SetCommitJournalBound(int64_t bytes) { g_bound = bytes; }

std::string JournalDigest(const SHA1State& state)
{
    SHA1State copy = state;
    uint8_t digest[20];
    SHA1::Final(&copy, digest);
    std::string hex;
    for (uint8_t byte : digest)
        hex += FormatText("%02x", unsigned(byte));
    return hex;
}

std::vector<CommitRecord> ReadCommitRecords(const std::string& resolvedDestination, const ItemIdentity& folder)
{
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<CommitRecord> records;
    if (!RegistryListStrings(CommitRecordKey, RegistryScope::Machine, &values))
        return records;
    // The path as the system resolved it, never folded: two folders whose
    // names differ in case are two destinations where the system says so.
    for (const auto& [name, text] : values) {
        CommitRecord record;
        if (ParseRecord(name, text, &record) &&
            ((resolvedDestination.empty() && !folder.value) || record.destination == resolvedDestination ||
             (folder.value && record.folder.value && IsItemOnAnyVolume(record.folder, folder))))
            records.push_back(record);
    }
    return records;
}

bool IsItemOnAnyVolume(const ItemIdentity& expected, const ItemIdentity& found)
{
    ItemIdentity onIts = found;
    onIts.volume = expected.volume;
    return IsItemAsSeen(expected, onIts);
}

bool OweCommitLogEntry(const std::string& run)
{
    std::vector<std::string>& owed = OwedRecords();
    if (std::find(owed.begin(), owed.end(), run) != owed.end())
        return false;
    owed.push_back(run);
    return true;
}

void DropLoggedCommitRecords()
{
    for (const std::string& run : OwedRecords())
        DeleteCommitRecord(run);
    OwedRecords().clear();
}

std::string NearestFolder(const std::string& folder)
{
    std::string at = StripTrailingSeparators(ToBackslashes(folder));
    while (!at.empty() && File::GetFileKind(at.c_str()) != FileKind::Directory) {
        std::string above = StripTrailingSeparators(GetPathFolder(at));
        if (above.size() >= at.size())
            return std::string();
        at = above;
    }
    return at.empty() ? at : EnsureTrailingChar(at, '\\');
}

bool GetFolderIdentity(const std::string& resolvedFolder, ItemIdentity* identity)
{
    *identity = ItemIdentity();
    const std::string folder = StripTrailingSeparators(resolvedFolder);
    const std::string parent = StripTrailingSeparators(GetPathFolder(folder));
    if (parent.empty() || parent.size() >= folder.size())
        return false;
    const ItemBelow item{parent.c_str(), nullptr, folder.c_str(), nullptr, FileKind::Directory};
    return File::GetItemBelow(item, nullptr, identity) == ItemOutcome::done && identity->value;
}

bool WriteCommitRecord(const CommitRecord& record, bool durable)
{
    // Written through before the step it vouches for is taken.
    if (!RegistrySaveString(CommitRecordKey, record.run.c_str(), RegistryScope::Machine, FormatRecord(record).c_str()))
        return false;
    if (!durable)
        return true;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, UTF8StringToWide(std::string("Software\\Vardmoor Entertainment\\") +
                                                           CommitRecordKey).c_str(),
                      0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegFlushKey(key);
        RegCloseKey(key);
    }
    return true;
}

bool DeleteCommitRecord(const std::string& run)
{
    return RegistryDeleteValue(CommitRecordKey, run.c_str(), RegistryScope::Machine);
}

namespace {

std::string LockNameOf(const std::string& key)
{
    SHA1State state;
    SHA1::Init(&state);
    SHA1::Update(&state, key.data(), uint32_t(key.size()));
    return "Global\\Vardmoor Commit " + JournalDigest(state);
}

// The lock of that name, as HoldDestinationLock takes it (shown names what
// it is for). With once, not waited for: *busy when another holds it.
// *taken when this call took it (it was not held already).
InstallResult HoldLock(std::string name, const std::string& shown, const LockWaiter& given, bool* handedOver,
                       bool once = false, bool* busy = nullptr, bool* taken = nullptr)
{
    if (handedOver)
        *handedOver = false;
    if (busy)
        *busy = false;
    if (taken)
        *taken = false;
    if (HeldLocks().count(name))
        return {};
    // Every session's copies meet in the global namespace; where a process
    // may not make an object there, its own session's is what is left. A
    // name another program gave to an object of another kind is no lock.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, UTF8StringToWide(name).c_str());
    DWORD error = mutex ? 0 : GetLastError();
    if (!mutex && error == ERROR_ACCESS_DENIED) {
        name.replace(0, 6, "Local");
        if (HeldLocks().count(name))
            return {};
        mutex = CreateMutexW(nullptr, FALSE, UTF8StringToWide(name).c_str());
        error = mutex ? 0 : GetLastError();
    }
    if (!mutex)
        return InstallResult::MakeError(FormatLocalized(
            "The installer could not make its lock \"%s\" of %s (error %u): another program may hold an object of "
            "that name. Close other programs and try again. (ConflictManager::BeginRecovery/lock)",
            name.c_str(), shown.c_str(), unsigned(error)));
    const LockWaiter& waiter = given ? given : ProcessLockWaiter();
    const uint32_t bound = g_lockWait ? g_lockWait : LockWaitBound;
    const DWORD start = GetTickCount();
    LockWait wait = LockWait::bounded;
    bool asked = false;
    InstallResult result;
    for (;;) {
        // An owner that ended from outside hands it over abandoned. A wait
        // that is shown wakes for the window's messages too.
        DWORD waited = once ? WaitForSingleObject(mutex, 0)
                       : wait == LockWait::shown ? MsgWaitForMultipleObjects(1, &mutex, FALSE, 250, QS_ALLINPUT)
                                                 : WaitForSingleObject(mutex, 250);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            HeldLocks()[name] = mutex;
            if (taken)
                *taken = true;
            break;
        }
        const bool timedOut = waited == WAIT_TIMEOUT || (wait == LockWait::shown && waited == WAIT_OBJECT_0 + 1);
        if (once && timedOut) {
            CloseHandle(mutex);
            *busy = true;
            break;
        }
        if (timedOut && waiter) {
            wait = waiter(name, shown, false);
            asked = true;
        }
        if (timedOut && wait == LockWait::handedOver) {
            CloseHandle(mutex);
            if (handedOver)
                *handedOver = true;
            break;
        }
        if (!timedOut || wait == LockWait::givenUp || (wait == LockWait::bounded && GetTickCount() - start >= bound)) {
            const unsigned code = timedOut ? 0 : unsigned(GetLastError());
            CloseHandle(mutex);
            result = InstallResult::MakeError(
                !timedOut ? FormatLocalized("The installer could not take its lock \"%s\" of %s (error %u). Close "
                                            "other programs and try again. (ConflictManager::BeginRecovery/lock)",
                                            name.c_str(), shown.c_str(), code)
                : wait == LockWait::givenUp
                    ? FormatLocalized("The wait for the lock \"%s\" of %s, which another program holds, was given "
                                      "up: nothing was changed there. Close the other installer or program and try "
                                      "again. (ConflictManager::BeginRecovery/lock)",
                                      name.c_str(), shown.c_str())
                    : FormatLocalized("Another program has held the lock \"%s\" of %s for %u seconds, and no "
                                      "installer window took over: nothing was changed there. Close the other "
                                      "installer or program and try again. (ConflictManager::BeginRecovery/lock)",
                                      name.c_str(), shown.c_str(), bound / 1000));
            break;
        }
    }
    if (asked)
        waiter(name, shown, true);
    return result;
}

void LetLockGo(const std::string& name)
{
    auto held = HeldLocks().find(name);
    if (held == HeldLocks().end())
        return;
    ReleaseMutex(held->second);
    CloseHandle(held->second);
    HeldLocks().erase(held);
}

std::string RunLockName(const std::string& run) { return LockNameOf("run\t" + run); }
std::string RecoveryLockName(const std::string& run) { return LockNameOf("recovery\t" + run); }

// The run locks this process took to finish an ended run, until let go.
std::set<std::string>& EndedRunLocks()
{
    static std::set<std::string> taken;
    return taken;
}

}  // namespace

std::string DestinationLockName(const std::string& resolvedDestination, const ItemIdentity& folder,
                                const std::string& below)
{
    // The folder's identity wherever it lies (moved, or named by another
    // path), its path as resolved where it has none; never a folded path.
    // A folder not made yet has nothing to resolve: the names below are
    // folded as the file system compares them, so that every spelling of
    // it meets at one lock.
    ItemIdentity item = folder;
    item.seen = false;
    std::string key = folder.value ? File::FormatItemIdentity(item) : StripTrailingSeparators(resolvedDestination);
    std::wstring rest;
    for (wchar_t c : UTF8StringToWide(ToBackslashes(below)))
        if (c != L'\\' || (!rest.empty() && rest.back() != L'\\'))
            rest += c;
    while (!rest.empty() && rest.back() == L'\\')
        rest.pop_back();
    if (!rest.empty()) {
        CharUpperBuffW(rest.data(), DWORD(rest.size()));
        key += "\\" + WideStringToUTF8(rest);
    }
    return LockNameOf(key);
}

void SetDestinationLockWait(uint32_t milliseconds) { g_lockWait = milliseconds; }

void SetDestinationLockWaiter(LockWaiter waiter) { ProcessLockWaiter() = std::move(waiter); }

const LockWaiter& GetDestinationLockWaiter() { return ProcessLockWaiter(); }

InstallResult HoldDestinationLock(const std::string& resolvedDestination, const ItemIdentity& folder,
                                  const LockWaiter& waiter, bool* handedOver, const std::string& below)
{
    std::string shown = ToBackslashes(StripTrailingSeparators(resolvedDestination));
    if (!below.empty())
        shown += "\\" + StripTrailingSeparators(ToBackslashes(below));
    return HoldLock(DestinationLockName(resolvedDestination, folder, below), shown, waiter, handedOver);
}

InstallResult TakeEndedRun(const std::string& run, const std::string& journal, const LockWaiter& waiter,
                           bool* running, bool* handedOver)
{
    *running = false;
    // Another process finishing the same run is waited for; the process
    // that writes it holds its run lock for as long as it runs.
    bool taken = false, busy = false;
    const std::string recovery = RecoveryLockName(run);
    InstallResult locked = HoldLock(recovery, journal, waiter, handedOver, false, nullptr, &taken);
    if (locked.IsFailure() || *handedOver)
        return locked;
    if (taken)
        EndedRunLocks().insert(recovery);
    locked = HoldLock(RunLockName(run), journal, nullptr, nullptr, true, &busy, &taken);
    if (taken)
        EndedRunLocks().insert(RunLockName(run));
    if (locked.IsFailure() || busy) {
        LetEndedRunGo(run);
        *running = busy;
    }
    return locked;
}

void LetEndedRunGo(const std::string& run)
{
    for (const std::string& name : {RunLockName(run), RecoveryLockName(run)})
        if (EndedRunLocks().erase(name))
            LetLockGo(name);
}

void ReleaseDestinationLocks()
{
    for (auto& [folded, mutex] : HeldLocks()) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    HeldLocks().clear();
    EndedRunLocks().clear();
}

InstallResult CommitJournalWriter::Open(const std::string& destination)
{
    Keep();
    folder_ = EnsureTrailingChar(ToBackslashes(destination), '\\');
    std::string resolved;
    if (!ResolveFolder(StripTrailingSeparators(folder_), &resolved))
        return InstallResult::MakeError(FormatLocalized("{CouldntCreateFile%s} (ConflictManager::CreateObjects/journal)",
                                                        (folder_ + "Vardmoor Commit.temp").c_str()));
    record_ = CommitRecord();
    record_.destination = StripTrailingSeparators(resolved);
    GetFolderIdentity(record_.destination, &record_.folder);
    bool recorded = true;
    // A name of its own: whatever a stranger put at a name is never opened,
    // and never blocks a commit. Recorded before it is made, so that a run
    // ended between the two leaves nothing the next one does not know of.
    for (int attempt = 0; attempt < 8 && !file_; ++attempt) {
        record_.run = FormatText("%08x%08x", unsigned(GetCurrentProcessId() * 2654435761u ^ GetTickCount()),
                                 unsigned(NextRandom()));
        record_.journal = "Vardmoor Commit " + record_.run + ".temp";
        path_ = folder_ + record_.journal;
        FileHandle* file = nullptr;
        if (File::GetFileKind(path_.c_str()) != FileKind::Missing)
            continue;
        // Held from before its record is written for as long as the run
        // goes on: no other process takes the record for an ended run's.
        bool busy = false;
        InstallResult locked = HoldLock(RunLockName(record_.run), path_, nullptr, nullptr, true, &busy);
        if (locked.IsFailure())
            return locked;
        if (busy)
            continue;
        if (!(recorded = WriteCommitRecord(record_)))
            break;
        if (File::OpenWithoutLinks(folder_.c_str(), path_.c_str(), FileOpen::Write | FileOpen::CreateNew, &file))
            file_ = file;
        else
            DeleteCommitRecord(record_.run);
    }
    if (!recorded)
        return InstallResult::MakeError(FormatLocalized(
            "The install could not record its journal %s in the registry. {ContactTechSupport} "
            "(ConflictManager::CreateObjects/record)",
            path_.c_str()));
    if (!file_ || !File::GetOpenItemIdentity(file_, &record_.journalIdentity)) {
        Keep();
        return InstallResult::MakeError(FormatLocalized(
            "{CouldntCreateFile%s} (ConflictManager::CreateObjects/journal)", path_.c_str()));
    }
    // The journal grows: it is known by its volume and index.
    record_.journalIdentity.seen = false;
    SHA1::Init(&digest_);
    written_ = sealed_ = 0;
    failed_ = false;
    pending_.clear();
    Append(CommitMark::Header);
    return {};
}

void CommitJournalWriter::Append(const std::string& line)
{
    if (!file_)
        return;
    pending_ += line;
    pending_ += "\r\n";
    if (pending_.size() >= Piece)
        WritePending();
}

bool CommitJournalWriter::WritePending()
{
    if (pending_.empty())
        return true;
    if (written_ + int64_t(pending_.size()) > CommitJournalBound())
        return false;
    uint32_t count = uint32_t(pending_.size());
    bool written = !failed_ && File::Write(file_, pending_.data(), &count) && count == pending_.size();
    if (written) {
        SHA1::Update(&digest_, pending_.data(), uint32_t(pending_.size()));
        written_ += int64_t(pending_.size());
    }
    // Lines lost are lost for every later seal too: none vouches for a
    // journal without them.
    failed_ = failed_ || !written;
    pending_.clear();
    return written;
}

InstallResult CommitJournalWriter::Seal(const char* mark, bool durable)
{
    if (!file_)
        return {};
    if (mark)
        Append(mark);
    const bool fits = written_ + int64_t(pending_.size()) <= CommitJournalBound();
    if (!fits || !WritePending() || (durable && !File::Flush(file_))) {
        failed_ = true;
        return fits ? InstallResult::MakeError(FormatLocalized(
                          "{ErrorWriting%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/journal)",
                          path_.c_str()))
                    : InstallResult::MakeError(FormatLocalized(
                          "The journal %s of this install would pass %u MiB. {ContactTechSupport} "
                          "(ConflictManager::ResolveConflicts/journal)",
                          path_.c_str(), unsigned((CommitJournalBound() + (1 << 20) - 1) >> 20)));
    }
    CommitRecord record = record_;
    record.size = written_;
    record.digest = JournalDigest(digest_);
    if (!WriteCommitRecord(record, durable))
        return InstallResult::MakeError(FormatLocalized(
            "The install could not record its journal %s in the registry. {ContactTechSupport} "
            "(ConflictManager::ResolveConflicts/record)",
            path_.c_str()));
    record_ = record;
    sealed_ = written_;
    return {};
}

bool CommitJournalWriter::Finish(bool owed)
{
    if (!file_)
        return true;
    if (sealed_ == 0) {
        Keep();
        return true;
    }
    File::Close(file_);
    file_ = nullptr;
    // Nothing writes it any more: what is seen of it now tells it from a
    // file put at its name once it is gone, which the system may give its
    // index (under Wine, the inode).
    const ItemBelow sealed{folder_.c_str(), record_.destination.c_str(), path_.c_str(), &record_.journalIdentity,
                           FileKind::Regular};
    ItemIdentity seen;
    if (File::GetItemBelow(sealed, nullptr, &seen) == ItemOutcome::done && seen.seen)
        record_.journalIdentity = seen;
    record_.finished = true;
    record_.owed = owed;
    if (!WriteCommitRecord(record_))
        return false;
    const ItemBelow journal{folder_.c_str(), record_.destination.c_str(), path_.c_str(), &record_.journalIdentity,
                            FileKind::Regular};
    ItemOutcome gone = File::DeleteBelow(journal);
    if (gone != ItemOutcome::done && gone != ItemOutcome::missing)
        return false;
    if (owed)
        OweCommitLogEntry(record_.run);
    else
        DeleteCommitRecord(record_.run);
    return true;
}

InstallResult CommitJournalWriter::Resume(const std::string& folder, const std::string& resolved,
                                          const CommitRecord& record, const std::string_view& sealed)
{
    Keep();
    folder_ = folder;
    path_ = folder + record.journal;
    record_ = record;
    record_.destination = StripTrailingSeparators(resolved);
    FileHandle* file = nullptr;
    ItemIdentity opened;
    // The same item the record names, cut back to what it vouches for: a
    // tail written after the last seal is no part of the journal.
    bool resumed = File::OpenWithoutLinks(folder_.c_str(), path_.c_str(), FileOpen::Write | FileOpen::MustExist,
                                          &file);
    resumed = resumed && File::GetOpenItemIdentity(file, &opened) && opened == record.journalIdentity &&
              File::SetSize(file, record.size) && File::SetPosition(file, record.size);
    if (!resumed) {
        if (file)
            File::Close(file);
        return InstallResult::MakeError(FormatLocalized(
            "{ErrorWriting%s} {ContactTechSupport} (ConflictManager::BeginRecovery/journal)", path_.c_str()));
    }
    file_ = file;
    SHA1::Init(&digest_);
    SHA1::Update(&digest_, sealed.data(), uint32_t(sealed.size()));
    written_ = sealed_ = record.size;
    failed_ = false;
    pending_.clear();
    return {};
}

void CommitJournalWriter::Keep()
{
    if (!file_)
        return;
    File::Close(file_);
    file_ = nullptr;
    // Nothing was taken on its word yet.
    if (sealed_ == 0) {
        const ItemBelow journal{folder_.c_str(), record_.destination.c_str(), path_.c_str(),
                                &record_.journalIdentity, FileKind::Regular};
        ItemOutcome gone = File::DeleteBelow(journal);
        if (gone == ItemOutcome::done || gone == ItemOutcome::missing)
            DeleteCommitRecord(record_.run);
    }
}

ItemOutcome ReadCommitJournal(const std::string& destination, const std::string& resolved,
                              const CommitRecord& record, CommitJournalText* read, bool* copy)
{
    if (copy)
        *copy = false;
    const std::string path = destination + record.journal;
    const ItemBelow journal{destination.c_str(), resolved.c_str(), path.c_str(), nullptr, FileKind::Regular};
    FileInfo info{};
    ItemIdentity found;
    ItemOutcome outcome = File::GetItemBelow(journal, &info, &found);
    if (outcome != ItemOutcome::done)
        return outcome;
    // Another item at its name: a copy of the journal, as a folder restored
    // from a copy holds, where its bytes are still the sealed ones.
    const bool itself = found == record.journalIdentity;
    // More than any journal may hold is not read at all.
    if (record.size > CommitJournalBound())
        return ItemOutcome::failed;
    if (info.size < record.size)
        return ItemOutcome::other;
    FileHandle* file = nullptr;
    if (!File::OpenWithoutLinks(destination.c_str(), path.c_str(), FileOpen::Read | FileOpen::ShareRead |
                                                                         FileOpen::MustExist, &file)) {
        // Still the item found, reached without links, but its data not to
        // be had: another program holds it open.
        ItemIdentity again;
        return File::GetItemBelow(journal, nullptr, &again) == ItemOutcome::done && again == found
                   ? ItemOutcome::failed
                   : ItemOutcome::elsewhere;
    }
    // Checked as the file opened: the item found just before.
    ItemIdentity opened;
    if (!File::GetOpenItemIdentity(file, &opened) || !(opened == found)) {
        File::Close(file);
        return ItemOutcome::other;
    }
    // Read in pieces into a block sized by the record, which only this
    // program writes and which is bounded: a failed allocation is the read's
    // failure, never the process's end.
    read->bytes = static_cast<char*>(VM_TRY_ALLOC(record.size, "commit journal"));
    bool whole = read->bytes != nullptr;
    for (int64_t at = 0; whole && at < record.size;) {
        uint32_t count = uint32_t(std::min<int64_t>(record.size - at, Piece));
        whole = File::ReadAtExact(file, read->bytes + at, count, at);
        at += count;
    }
    File::Close(file);
    if (!whole)
        return ItemOutcome::failed;
    SHA1State digest;
    SHA1::Init(&digest);
    SHA1::Update(&digest, read->bytes, uint32_t(record.size));
    if (JournalDigest(digest) != record.digest)
        return ItemOutcome::other;
    const std::string_view text(read->bytes, size_t(record.size));
    read->lines.clear();
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string_view::npos; start = end + 2)
        read->lines.push_back(text.substr(start, end - start));
    if (!itself) {
        if (copy)
            *copy = true;
        return ItemOutcome::other;
    }
    return ItemOutcome::done;
}

CommitJournalText::~CommitJournalText()
{
    if (bytes)
        VM_FREE(bytes);
}

bool ResolveFolder(const std::string& folder, std::string* resolved)
{
    if (File::GetResolvedPath(folder.c_str(), resolved))
        return true;
    if (File::GetFileKind(folder.c_str()) != FileKind::Directory)
        return false;
    wchar_t full[1024];
    DWORD length = GetFullPathNameW(UTF8StringToWide(folder).c_str(), 1024, full, nullptr);
    if (length == 0 || length >= 1024)
        return false;
    *resolved = WideStringToUTF8(std::wstring(full, length));
    return true;
}

}  // namespace Vardmoor
