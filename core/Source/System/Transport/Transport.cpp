#include "System/Transport/Transport.h"

#include "System/Module/Using.h"

namespace Vardmoor {
namespace Transport {

static void (*g_shutdownHandler)() = nullptr;

void Shutdown() {
    void (*handler)() = g_shutdownHandler;
    g_shutdownHandler = nullptr;
    if (handler != nullptr) handler();
}

void SetShutdownHandler(void (*handler)()) { g_shutdownHandler = handler; }

}  // namespace Transport

// A core registration: its release runs after every ordinary global
// destructor.
static ModuleRegistration g_transportModule __attribute__((init_priority(150)))(
    "Vardmoor::File::Transport", &Transport::Shutdown, nullptr, 0);

}  // namespace Vardmoor
