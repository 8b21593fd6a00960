// The run's temporary data folder, "Vardmoor Installer Temporary Data -
// %08x" under the system's temporary folder: start-up fills it from the
// internal archive's unpack folder, the install flow adds the notes and the
// agreement, the patch-script generator writes its script there, and the
// shutdown removes it.
//
// The folder is this run's own or there is none: a name that already exists
// (planted by someone else, or left by a run of the same tick) is never
// taken, and without a folder nothing is extracted, found or removed there.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Vardmoor {

struct TemporaryDataFolder {
    // The folder with its trailing '\'; "" when this run has none (no
    // system temporary folder, or no name could be made).
    std::string path;
    // The folder was created by this run (set whenever path is).
    bool created = false;
    // The system's temporary folder it lies in, with its trailing '\'.
    std::string systemFolder;
};

// The run's record, built by CreateTemporaryDataFolder on the first call.
const TemporaryDataFolder& GetTemporaryDataFolder();
// Fills the record: the system's temporary folder, then the first of 16
// names from the tick counter's low 32 bits (the next value for each name
// taken) that this call creates itself and holds the lock of. The folder's
// lock, "Running.lock", is held open, without sharing deletion, until the
// folder is removed.
void CreateTemporaryDataFolder(TemporaryDataFolder* folder);
// Removes the run's folder and everything below it, ignoring failures;
// links inside are removed, never followed. Only a folder this run created,
// below the system's temporary folder; nothing when the run never asked for
// its folder.
void RemoveTemporaryDataFolder();
// The same walk over any record (what the shutdown runs on the run's own).
void RemoveTemporaryDataFolder(const TemporaryDataFolder& folder);

// Removes the temporary data folders in the system's temporary folder that
// runs which no longer run left: a folder whose lock can be opened (a
// running one holds it open) is ended, and the lock is held until the rest
// of the folder is gone; this process's own stay. The folders removed.
std::vector<std::string> RemoveEndedRunsTemporaryData();

// Test seams: the system's temporary folder ("" when it cannot be had) and
// the tick counter in microseconds; null restores the system's own.
void SetTemporaryFolderQuery(std::string (*query)());
void SetTemporaryDataTicks(uint64_t (*ticks)());
// Called with each folder made, before its lock is taken (where another
// run's start may remove it); null for none.
void SetTemporaryDataFolderMade(void (*made)(const std::string& folder));

}  // namespace Vardmoor
