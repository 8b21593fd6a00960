// The byte buffers every conversion reads its inputs into and builds its
// output in: up to 4 MB in the buffer's own store, beyond that in one heap
// block of exactly the length. The three process-wide buffers are reused by
// every conversion without a lock (one conversion runs at a time); nothing
// is cleared, and a conversion gives their heap blocks back when it ends.
#pragma once
#include <cstdint>

namespace Vardmoor {

class RepackBuffer {
public:
    static constexpr uint32_t InlineSize = 0x400000;

    RepackBuffer() = default;
    // Gives a heap block back.
    ~RepackBuffer() { Release(); }
    RepackBuffer(const RepackBuffer&) = delete;
    RepackBuffer& operator=(const RepackBuffer&) = delete;

    // Sets the length, keeping the first min(old, new) bytes; bytes past them
    // are whatever the store held. Back to the store at 4 MB or less; above,
    // a new exact-size block unless the length stays the same. Every length
    // comes from outside input: false, the buffer as it was, when the block
    // cannot be had (never at 4 MB or less).
    [[nodiscard]] bool Resize(uint32_t n);
    // Length 0 on the store, any heap block given back.
    void Release();
    bool IsInline() const { return data == store_; }

    uint32_t length = 0;
    uint8_t* data = store_;

private:
    uint8_t store_[InlineSize];
};

// Static, never on a stack: each is 4 MB. Their heap blocks live until the
// process ends.
extern RepackBuffer RepackBufferA;
extern RepackBuffer RepackBufferB;
extern RepackBuffer RepackBufferC;

// More buffers, for the work of several conversions at once (inputs loaded
// ahead, outputs still being written), taken and given back on the install
// worker: the same buffers again and again, so that their stores are not
// made anew for every file. One given back keeps no heap block.
RepackBuffer* TakeRepackBuffer();
void GiveRepackBuffer(RepackBuffer* buffer);
// Taken and not given back.
uint32_t CountRepackBuffersOut();
// Deletes the buffers given back: once the phase's work is done.
void TrimRepackBuffers();

}  // namespace Vardmoor
