// Releases a COM interface at the end of a scope: the user interface's and
// the shell services' one holder of the interfaces they ask for.
#pragma once

namespace Vardmoor {

template <class T>
struct ComRelease {
    T* pointer = nullptr;
    ComRelease() = default;
    ComRelease(const ComRelease&) = delete;
    ComRelease& operator=(const ComRelease&) = delete;
    ~ComRelease()
    {
        if (pointer)
            pointer->Release();
    }
    // Where a query writes the interface.
    void** Out() { return reinterpret_cast<void**>(&pointer); }
    T* operator->() const { return pointer; }
};

}  // namespace Vardmoor
