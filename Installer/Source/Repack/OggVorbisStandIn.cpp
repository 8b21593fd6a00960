// Until the decoder exists: every stream is refused, so nothing is written
// from it.
#include "Repack/OggVorbis.h"

namespace Vardmoor {

InstallResult InstallerDecompressOgg(const uint8_t*, uint32_t, RepackBuffer&)
{
    return InstallResult::MakeError(FormatLocalized(
        "Couldn't decompress Ogg data: this installer has no Ogg Vorbis decoder yet. {ContactTechSupport} "
        "(InstallerDecompressOgg)"));
}

}  // namespace Vardmoor
