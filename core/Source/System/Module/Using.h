// The named-module registry. Core modules register by name at static
// initialisation with one use held for the life of the process, a shutdown
// callback and the modules they use; when uses are released, every module
// left without uses is shut down, users before the modules they use.
#pragma once
#include <cstdint>

namespace Vardmoor {

struct ModuleLink {
    int16_t index;
    ModuleLink* next;
};

struct ModuleRecord {
    const char* name;
    int16_t index;
    int16_t uses;
    void (*shutdown)();  // null once it has run
    int16_t dependencyCount;
    ModuleLink* dependencies;
};

namespace Using {
// FNV-1a step with the FNV prime as start; never 0.
uint32_t HashName(const char* name);
ModuleRecord* FindModule(const char* name);
void Acquire(const char* name);
void Release(const char* name);
void SetShutdown(const char* name, void (*callback)());
void AddDependency(const char* user, const char* used);
void RunShutdown();

// Holds a use of a module for the owner's lifetime.
class ScopedUse {
public:
    explicit ScopedUse(const char* name);
    ~ScopedUse();
    ScopedUse(const ScopedUse&) = delete;
    ScopedUse& operator=(const ScopedUse&) = delete;

private:
    const char* name_;
};
}  // namespace Using

// Registers a module at static initialisation: a use for the process's life,
// its callback and what it uses; the use is released at exit.
struct ModuleRegistration {
    ModuleRegistration(const char* name, void (*shutdown)(), const char* const* uses, int useCount);
    ~ModuleRegistration();
    const char* name;
};

}  // namespace Vardmoor
