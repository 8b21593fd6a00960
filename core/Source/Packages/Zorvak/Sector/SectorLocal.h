// What the two sector units share. Internal to this folder (its sources and
// its tests).
#pragma once
#include <cstdint>

#include "Packages/Zorvak/Sector/SectorUnits.h"

namespace Vardmoor {
namespace SectorWork {

// Most jobs one request is split into: the calling thread and 7 workers.
constexpr uint32_t MaxJobs = 8;
// Room for the output of one write call, or the compressed bytes of one
// read call, without an allocation.
constexpr uint32_t AreaSize = 0x20000;

// Pool workers for a request of this many sectors: none below 8 sectors,
// else min(sectors / 4, cores, 8) - 1, so every worker gets at least four.
// None on a pool worker: its job is one share of a split already, which
// runs beside the other shares on their own processors.
uint32_t ExtraWorkers(uint32_t sectors);
// Job j of jobCount takes sectors / jobCount sectors, one more when j is
// below sectors % jobCount; jobs follow each other in order.
inline uint32_t JobSectors(uint32_t sectors, uint32_t jobCount, uint32_t j)
{
    return sectors / jobCount + (j < sectors % jobCount ? 1 : 0);
}
// Tests stand in for the processors the process may run on; 0 asks the system.
void SetCoreCountOverride(uint32_t cores);

}  // namespace SectorWork
}  // namespace Vardmoor
