// The phases of an install once its script is read, validated and costed,
// as the engine runs them: ConflictCheck and the conflict manager's
// placeholders on the user-interface thread, then on the install worker
// Preflight, Execute, the commit, the change list and Postflight. A run that
// does not complete takes its placeholders back.
#pragma once
#include <string>
#include <vector>

#include "App/InstallerEngine.h"

namespace Vardmoor {

// What one phase gave.
struct InstallPhase {
    const char* name;
    bool ok;
    MessageList messages;
};
using InstallPhases = std::vector<InstallPhase>;

// ConflictCheck and the placeholders (the calling thread); false, with the
// placeholders taken back, when either fails.
bool PrepareInstall(InstallerEngine& engine, InstallPhases& phases);
// The worker's part; true when the install completed. The change list's
// lines of the install log go to *changes.
bool CompleteInstall(InstallerEngine& engine, InstallPhases& phases, std::string* changes);

}  // namespace Vardmoor
