// The module "Vardmoor::File::Transport". The streaming layer owns what its
// shutdown frees; until that layer installs its handler the shutdown does
// nothing.
#pragma once

namespace Vardmoor {
namespace Transport {
// The module's shutdown callback: runs the installed handler, if any.
void Shutdown();
// Installed by the streaming layer at start-up; null removes it.
void SetShutdownHandler(void (*handler)());
}  // namespace Transport
}  // namespace Vardmoor
