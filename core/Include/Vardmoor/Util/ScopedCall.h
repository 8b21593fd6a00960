// Scope guards: a clean-up call that runs when the scope ends, also when it
// ends through an exception.
#pragma once
#include <windows.h>
#include "System/Lock/Lock.h"

namespace Vardmoor {

struct FileHandle;
struct ArchiveRecord;

class ScopedCall {
public:
    ScopedCall() : released_(true), function_(nullptr), argument_(nullptr) {}
    ScopedCall(void (*function)(void*), void* argument)
        : released_(false), function_(function), argument_(argument) {}
    ~ScopedCall() { Run(this); }
    ScopedCall(const ScopedCall&) = delete;
    ScopedCall& operator=(const ScopedCall&) = delete;

    // Arms the guard (not released) with the call and its argument.
    static void Bind(ScopedCall* guard, void (*function)(void*), void* argument);
    // Arms the guard with File::Close of the file.
    static void BindCloseFile(ScopedCall* guard, FileHandle* file);
    // Arms the guard with TFileCloseArchive of the handle (an ArchiveHandle).
    // Built with the archive library, which a caller of it links anyway.
    static void BindCloseArchive(ScopedCall* guard, ArchiveRecord* archive);
    // Arms the guard with TFileUnloadFile of a block that TFileLoadFile gave.
    // Built with the archive library.
    static void BindUnloadFile(ScopedCall* guard, void* buffer);
    // Unless released, calls function(argument) once; an exception the
    // call throws is caught and dropped.
    static void Run(ScopedCall* guard);
    // The call will not run.
    void Release() { released_ = true; }
    bool IsReleased() const { return released_; }

private:
    bool released_;
    void (*function_)(void*);
    void* argument_;
};

// Closes the handle unless it is the invalid-handle value (all bits set).
void CloseValidHandle(HANDLE handle);
// Sets the handle to the invalid-handle value.
void InvalidateHandle(HANDLE* handle);

// Owns one Windows handle; null and the invalid value are not closed.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~ScopedHandle() {
        if (handle_ != nullptr) CloseValidHandle(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    HANDLE Get() const { return handle_; }
    // Gives the handle up without closing it.
    HANDLE Detach() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    HANDLE handle_;
};

// Enters on construction, leaves the critical section when the scope ends.
using ScopedLock = LockHolder;

}  // namespace Vardmoor
