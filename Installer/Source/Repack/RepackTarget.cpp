#include "Repack/RepackTarget.h"

namespace Vardmoor {

InstallResult RepackTarget::DoZVKCopy(ZVKFile&, const std::string&)
{
    return InstallResult::MakeError("Current target is not an ZVK archive. (RepackTarget::DoZVKCopy)");
}

InstallResult RepackTarget::GetZVKArchive(ArchiveHandle*)
{
    return InstallResult::MakeError("Current target is not an ZVK archive. (RepackTarget::GetZVKArchive)");
}

InstallResult RepackTarget::Withdraw(const std::string&, bool)
{
    return InstallResult();
}

}  // namespace Vardmoor
