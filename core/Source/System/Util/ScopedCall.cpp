#include "Vardmoor/Util/ScopedCall.h"

#include "System/File/File.h"

namespace Vardmoor {

void ScopedCall::Bind(ScopedCall* guard, void (*function)(void*), void* argument) {
    guard->released_ = false;
    guard->function_ = function;
    guard->argument_ = argument;
}

void ScopedCall::BindCloseFile(ScopedCall* guard, FileHandle* file) {
    Bind(guard, [](void* argument) { File::Close(static_cast<FileHandle*>(argument)); }, file);
}

void ScopedCall::Run(ScopedCall* guard) {
    if (guard->released_) return;
    // Once only, even when the call throws.
    guard->released_ = true;
    if (guard->function_ == nullptr) return;
    try {
        guard->function_(guard->argument_);
    } catch (...) {
        // A clean-up failure must not replace the scope's own outcome.
    }
}

void CloseValidHandle(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

void InvalidateHandle(HANDLE* handle) { *handle = INVALID_HANDLE_VALUE; }

}  // namespace Vardmoor
