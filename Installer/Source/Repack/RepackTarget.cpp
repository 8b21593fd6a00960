/*
 * Base behaviour for targets that override nothing here: Put passes a whole output straight to the
 * converter's writer, the two archive requests end in an error, and Withdraw succeeds without
 * doing anything.
 */
#include "Repack/RepackTarget.h"

#include "Repack/Converter.h"
#include "Repack/RepackBuffer.h"

namespace Vardmoor {

InstallResult RepackTarget::Put(const std::string& name, const std::string& sourceName, RepackBuffer* output,
                                const std::string& options)
{
    InstallResult r = WriteConverterOutput(*this, *output, name, sourceName, options);
    // Given back after a failed write too, so a caller must not touch the buffer once Put was
    // called.
    GiveRepackBuffer(output);
    return r;
}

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
