// Until the conflict manager exists: every request is planned without
// conflicts.
#include "ConflictManager.h"

namespace Vardmoor {

InstallResult ConflictManager::AddFileOrWarn(uint32_t, const std::string&, const UninstallInfo*,
                                             const ConflictResolution&, bool)
{
    return InstallResult();
}

}  // namespace Vardmoor
