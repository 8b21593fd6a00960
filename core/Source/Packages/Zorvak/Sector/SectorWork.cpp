// The work split of the sector units, and the hook to streamed files.
#include <algorithm>
#include <atomic>

#include "Packages/Zorvak/Sector/SectorLocal.h"
#include "System/Thread/Thread.h"

namespace Vardmoor {

namespace {
constinit std::atomic<uint32_t> g_coreCountOverride{0};
constinit std::atomic<Storage::ChunkStorageQuery> g_chunkStorageQuery{nullptr};
}  // namespace

namespace SectorWork {

uint32_t ExtraWorkers(uint32_t sectors)
{
    if (sectors < 8 || ThreadPool::IsWorkerThread())
        return 0;
    uint32_t cores = g_coreCountOverride.load();
    if (cores == 0)
        cores = ThreadPool::CountProcessors();
    return std::min({sectors / 4, std::max(cores, 1u), MaxJobs}) - 1;
}

void SetCoreCountOverride(uint32_t cores) { g_coreCountOverride.store(cores); }

}  // namespace SectorWork

namespace Storage {

void SetChunkStorageQuery(ChunkStorageQuery query) { g_chunkStorageQuery.store(query); }

ChunkStorage* GetChunkStorage(FileHandle* file)
{
    ChunkStorageQuery query = g_chunkStorageQuery.load();
    return file && query ? query(file) : nullptr;
}

}  // namespace Storage
}  // namespace Vardmoor
