// The staged model of the destination over the install passes. This is the
// part the script layer's own operations call; the conflict manager's own
// issue replaces this file and ConflictManagerStandIn.cpp with the whole of it.
#pragma once
#include <cstdint>
#include <string>

#include "ConflictResolution.h"
#include "InstallResult.h"
#include "UninstallInfo.h"

namespace Vardmoor {

class ConflictManager {
public:
    // The pass creates or replaces the file; with optional, an ERROR or
    // CANCEL of the request comes back as a WARNING with the same message.
    InstallResult AddFileOrWarn(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                const ConflictResolution& conflict, bool optional);
};

// The one conflict manager, second of the install layer's globals.
extern ConflictManager g_conflictManager;

}  // namespace Vardmoor
