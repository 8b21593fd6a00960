// Sound effects of the install: named by the callers ("Audio\DiscSwap.wav",
// "Audio\InstallFailed.wav"), played by nobody in this system.
#pragma once
#include <string>

namespace Vardmoor {

// Does nothing.
void PlaySoundEffect(const std::string& path);

}  // namespace Vardmoor
