#include "System/Module/Using.h"

#include <cstdlib>
#include <cstring>

#include "System/Debug/Debug.h"

namespace Vardmoor {
namespace {

// All storage is static: the registry runs before the allocator exists and
// after it is gone. Sizes fit this system's eleven modules with room to spare.
constexpr int MaxRecords = 32;
constexpr int MaxLinks = 128;
constexpr int Slots = 64;
constexpr int PoolSize = 1024;

struct HashSlot {
    uint32_t hash;  // 0: empty
    int16_t index;
};

ModuleRecord g_records[MaxRecords];
int g_recordCount;
char g_pool[PoolSize];
int g_poolUsed;
ModuleLink g_links[MaxLinks];
int g_linkCount;
HashSlot g_slots[Slots];
int g_slotCount;

void EmptyCallback() {}

// A registration beyond the tables happens at static initialisation, where
// there is nobody to report to.
[[noreturn]] void Overflow(const char* what)
{
    Debug::FatalError(what);
}

size_t CopyName(char* target, const char* source, size_t size)
{
    if (size == 0)
        return 0;
    size_t n = 0;
    while (source && source[n] && n + 1 < size) {
        target[n] = source[n];
        ++n;
    }
    target[n] = 0;
    return n;
}

}  // namespace

namespace Using {

uint32_t HashName(const char* name)
{
    uint32_t h = 16777619u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name ? name : ""); *p; ++p)
        h = (h ^ *p) * 16777619u;
    return h ? h : 1;
}

ModuleRecord* FindModule(const char* name)
{
    uint32_t hash = HashName(name);
    int slot = int(hash & (Slots - 1));
    while (g_slots[slot].hash) {
        if (g_slots[slot].hash == hash)
            return &g_records[g_slots[slot].index];
        slot = (slot + 1) & (Slots - 1);
    }
    // Keep one slot empty so that a lookup always ends. A name the pool
    // cannot hold whole is the same overflow: a full pool would leave the
    // record's name pointing past it.
    size_t room = size_t(PoolSize - g_poolUsed);
    if (g_recordCount >= MaxRecords || g_slotCount >= Slots - 1 || strlen(name ? name : "") + 1 > room)
        Overflow("Module registry is full");
    ModuleRecord& record = g_records[g_recordCount];
    record.name = g_pool + g_poolUsed;
    g_poolUsed += int(CopyName(g_pool + g_poolUsed, name, room)) + 1;
    record.index = int16_t(g_recordCount);
    record.uses = 0;
    record.shutdown = EmptyCallback;
    record.dependencyCount = 0;
    record.dependencies = nullptr;
    g_slots[slot] = HashSlot{hash, int16_t(g_recordCount)};
    ++g_slotCount;
    ++g_recordCount;
    return &record;
}

// Counts change with interlocked operations so that a symbol table made off
// the main thread keeps them right.
void Acquire(const char* name)
{
    ModuleRecord* record = FindModule(name);
    __atomic_add_fetch(&record->uses, 1, __ATOMIC_SEQ_CST);
}

void Release(const char* name)
{
    ModuleRecord* record = FindModule(name);
    __atomic_sub_fetch(&record->uses, 1, __ATOMIC_SEQ_CST);
    RunShutdown();
}

void SetShutdown(const char* name, void (*callback)())
{
    FindModule(name)->shutdown = callback;
}

void AddDependency(const char* user, const char* used)
{
    ModuleRecord* u = FindModule(user);
    ModuleRecord* d = FindModule(used);
    ModuleLink** tail = &u->dependencies;
    for (ModuleLink* link = u->dependencies; link; link = link->next) {
        if (link->index == d->index)
            return;
        tail = &link->next;
    }
    if (g_linkCount >= MaxLinks)
        Overflow("Module registry has no dependency link left");
    ModuleLink* link = &g_links[g_linkCount++];
    link->index = d->index;
    link->next = nullptr;
    *tail = link;
    ++u->dependencyCount;
    __atomic_add_fetch(&d->uses, 1, __ATOMIC_SEQ_CST);
}

void RunShutdown()
{
    bool ran;
    do {
        ran = false;
        for (int slot = 0; slot < Slots; ++slot) {
            if (!g_slots[slot].hash)
                continue;
            ModuleRecord& record = g_records[g_slots[slot].index];
            if (!record.shutdown || record.uses > 0)
                continue;
            // Cleared before the call: a callback that releases a use runs
            // this pass again, and must not meet itself there.
            void (*callback)() = record.shutdown;
            record.shutdown = nullptr;
            callback();
            for (ModuleLink* link = record.dependencies; link; link = link->next)
                __atomic_sub_fetch(&g_records[link->index].uses, 1, __ATOMIC_SEQ_CST);
            record.dependencyCount = 0;
            record.dependencies = nullptr;
            ran = true;
        }
    } while (ran);
}

ScopedUse::ScopedUse(const char* name) : name_(name) { Acquire(name); }
ScopedUse::~ScopedUse() { Release(name_); }

}  // namespace Using

ModuleRegistration::ModuleRegistration(const char* moduleName, void (*shutdown)(),
                                       const char* const* uses, int useCount)
    : name(moduleName)
{
    Using::Acquire(name);
    if (shutdown)
        Using::SetShutdown(name, shutdown);
    for (int i = 0; i < useCount; ++i)
        Using::AddDependency(name, uses[i]);
}

ModuleRegistration::~ModuleRegistration() { Using::Release(name); }

namespace {
// Holding a use of this module keeps the file stack and the allocator alive
// (the install engine does, for objects that outlive the static uses).
const char* const GlobalUseUses[] = {"Vardmoor::File", "Vardmoor::Memory"};
// After the file stack, before the log: released in the same order as them.
ModuleRegistration g_globalUseModule __attribute__((init_priority(112)))("Vardmoor::Using::GlobalUse", nullptr,
                                                                          GlobalUseUses, 2);
}  // namespace

}  // namespace Vardmoor
