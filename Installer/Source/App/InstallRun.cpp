/*
 * Runs an install in two halves that append their outcomes to phases in order. PrepareInstall has
 * to succeed before CompleteInstall, which goes on from its placeholders. A failed phase skips
 * those after it, and a failure from the placeholders on ends with a rollback entry.
 */
#include "App/InstallRun.h"

#include "App/InstallLog.h"
#include "ConflictManager.h"

namespace Vardmoor {

namespace {

// The reference lets messages be read after the engine call in the same argument list has filled
// it; clearing it keeps one phase's messages out of the next.
bool Record(InstallPhases& phases, const char* name, bool ok, MessageList& messages)
{
    phases.push_back({name, ok, messages});
    messages.clear();
    return ok;
}

}  // namespace

bool PrepareInstall(InstallerEngine& engine, InstallPhases& phases)
{
    MessageList messages;
    if (!Record(phases, "ConflictCheck", engine.ConflictCheck(messages), messages))
        return false;
    g_conflictManager.CreateAllObjects(messages);
    bool placed = true;
    for (const InstallResult& message : messages)
        placed = placed && !message.IsFailure();
    if (Record(phases, "placeholders", placed, messages))
        return true;
    g_conflictManager.UncreateAllObjects(messages);
    Record(phases, "rollback", true, messages);
    return false;
}

bool CompleteInstall(InstallerEngine& engine, InstallPhases& phases, std::string* changes)
{
    MessageList messages;
    bool ok = Record(phases, "Preflight", engine.Preflight(messages), messages) &&
              Record(phases, "Execute", engine.Execute(messages), messages) &&
              Record(phases, "commit", g_conflictManager.ResolveConflicts(messages), messages);
    if (ok) {
        // Marks where the log ended, so that changes leaves out earlier text.
        size_t before = g_installLog.GetEntry().size();
        g_conflictManager.LogChanges();
        *changes = g_installLog.GetEntryText().substr(before);
        ok = Record(phases, "Postflight", engine.Postflight(messages), messages);
    }
    if (!ok) {
        g_conflictManager.UncreateAllObjects(messages);
        Record(phases, "rollback", true, messages);
    }
    return ok;
}

}  // namespace Vardmoor
