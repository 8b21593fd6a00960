/*
 * Takes a sound's path and ignores it; no state is touched.
 */
#include "Win32/SoundEffects.h"

namespace Vardmoor {

void PlaySoundEffect(const std::string&) {}

}  // namespace Vardmoor
