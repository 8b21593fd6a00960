// Inside the time module and its tests: the system tick source and the tick
// state, so a test can drive the counter across the 32-bit wrap.
#pragma once
#include <cstdint>

namespace Vardmoor {
namespace Time {
using TickSource = uint32_t (*)();
// Null restores the system's tick.
void SetTickSource(TickSource source);
void SetTickState(uint32_t lastTick, uint64_t base);
// GetTickCount64, which this library defines for the program (Time.cpp),
// answers from the fallback of a system that lacks it while forgo is set.
void ForgoSystemTickCount64(bool forgo);
}  // namespace Time
}  // namespace Vardmoor
