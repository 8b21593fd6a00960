// LZMA for method 0x12, through the LZMA SDK: its C++ encoder class over two
// memory streams, and its C decoder.
//
// Block data after the method byte: 0x00, the encoder's 5 property bytes,
// the plain length as 8 bytes little-endian, the LZMA stream. From the
// properties on this is the SDK's own stream form, so standard tools read it
// once the first two bytes are stripped.
#include <windows.h>
#include <ole2.h>

#define _7ZIP_ST  // as the library was built
// The SDK's interface identifiers are defined here, once: the library only
// refers to them. initguid makes them selectany, as zlib's uuid library does.
#include <initguid.h>
#include "7zip/Compress/LzmaEncoder.h"
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

#include <C/LzmaDec.h>

#include <cstring>

#include "Packages/Zorvak/Compression/TCompLocal.h"
#include "System/Memory/Memory.h"

namespace Vardmoor {
namespace {

constexpr uint32_t HeaderBytes = 14;  // 0x00, properties, plain length
constexpr uint32_t DictionaryLimit = 0x2000000;  // doubling stops once past it
constexpr uint32_t FastBytes = 64;
constexpr uint32_t Algorithm = 2;  // the SDK's thorough mode

// The IUnknown part of both memory streams: counted references, and no
// interface but IUnknown to hand out.
template <typename Interface>
class MemoryStream : public Interface {
public:
    STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
        if (iid != IID_IUnknown) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = this;
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++references_; }
    STDMETHOD_(ULONG, Release)() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~MemoryStream() = default;

private:
    ULONG references_ = 0;
};

// The encoder's input: the whole block in memory.
class CInStreamMemory : public MemoryStream<ISequentialInStream> {
public:
    CInStreamMemory(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

    STDMETHOD(Read)(void* data, UInt32 size, UInt32* processedSize) override {
        uint64_t count = size_ - position_ < size ? size_ - position_ : size;
        memcpy(data, data_ + position_, (size_t)count);
        position_ += count;
        if (processedSize) *processedSize = (UInt32)count;
        return S_OK;
    }

private:
    ~CInStreamMemory() override = default;
    const uint8_t* data_;
    uint64_t size_;
    uint64_t position_ = 0;
};

// The encoder's output: a fixed buffer. A write that does not fit fails
// whole and marks the stream, so a block that would outgrow its capacity is
// reported as no gain.
class COutStreamMemory : public MemoryStream<ISequentialOutStream> {
public:
    COutStreamMemory(uint8_t* buffer, uint64_t capacity) : buffer_(buffer), capacity_(capacity) {}

    STDMETHOD(Write)(const void* data, UInt32 size, UInt32* processedSize) override {
        if (processedSize) *processedSize = 0;
        if (!Room(size)) return E_FAIL;
        memcpy(buffer_ + position_, data, size);
        position_ += size;
        if (processedSize) *processedSize = size;
        return S_OK;
    }
    // One byte value, count times.
    bool WriteRepeated(uint8_t value, uint32_t count) {
        if (!Room(count)) return false;
        memset(buffer_ + position_, value, count);
        position_ += count;
        return true;
    }
    uint64_t Position() const { return position_; }
    bool Overflowed() const { return overflow_; }

private:
    ~COutStreamMemory() override = default;
    bool Room(uint64_t count) {
        if (capacity_ - position_ < count) overflow_ = true;
        return !overflow_;
    }
    uint8_t* buffer_;
    uint64_t capacity_;
    uint64_t position_ = 0;
    bool overflow_ = false;
};

// The decoder's probability array comes from the core allocator.
void* AllocateProbabilities(void*, size_t size) { return Memory::SimpleAllocate((uint32_t)size); }
void FreeProbabilities(void*, void* address) {
    if (address) Memory::SimpleFree(address);
}
ISzAlloc coreAlloc = {AllocateProbabilities, FreeProbabilities};

bool Encode(NCompress::NLzma::CEncoder* encoder, CInStreamMemory* input, COutStreamMemory* output,
            uint32_t inputLength) {
    PROPID ids[3] = {NCoderPropID::kAlgorithm, NCoderPropID::kDictionarySize, NCoderPropID::kNumFastBytes};
    UInt32 values[3] = {Algorithm, TCompStage::LzmaDictionarySize(inputLength), FastBytes};
    PROPVARIANT properties[3];
    for (int i = 0; i < 3; i++) {
        memset(&properties[i], 0, sizeof properties[i]);
        properties[i].vt = VT_UI4;
        properties[i].ulVal = values[i];
    }
    if (encoder->SetCoderProperties(ids, properties, 3) != S_OK) return false;
    if (!output->WriteRepeated(0x00, 1)) return false;
    if (encoder->WriteCoderProperties(output) != S_OK) return false;
    uint8_t length[8] = {};
    for (int i = 0; i < 4; i++) length[i] = (uint8_t)(inputLength >> (8 * i));
    if (output->Write(length, 8, nullptr) != S_OK) return false;
    return encoder->Code(input, output, nullptr, nullptr, nullptr) == S_OK && !output->Overflowed();
}

}  // namespace

namespace TCompStage {

uint32_t LzmaDictionarySize(uint32_t inputLength) {
    uint32_t dictionary = 1;
    for (uint32_t rest = inputLength; rest != 0; rest >>= 1) {
        dictionary <<= 1;
        if (dictionary > DictionaryLimit) break;
    }
    return dictionary;
}

bool CompressLzma(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength,
                  uint8_t parameter) {
    // The encoder gets its memory from the SDK's own malloc-based allocator:
    // a large dictionary may not fit in a 32-bit process, and that must mean
    // no gain, not the end of the process.
    NCompress::NLzma::CEncoder* encoder;
    try {
        encoder = new NCompress::NLzma::CEncoder;
    } catch (...) {  // the SDK throws when it cannot allocate its state
        *outputLength = inputLength;
        return false;
    }
    encoder->AddRef();
    CInStreamMemory* in = new CInStreamMemory(input, inputLength);
    in->AddRef();
    COutStreamMemory* out = new COutStreamMemory(output, *outputLength);
    out->AddRef();

    bool ok = Encode(encoder, in, out, inputLength);
    *outputLength = ok ? (uint32_t)out->Position() : inputLength;

    out->Release();
    in->Release();
    encoder->Release();
    return ok;
}

bool DecompressLzma(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength) {
    if (inputLength < HeaderBytes) return false;
    uint32_t capacity = *outputLength;
    *outputLength = 0;
    if (input[0] != 0x00) return false;
    CLzmaProps properties;
    if (LzmaProps_Decode(&properties, input + 1, LZMA_PROPS_SIZE) != SZ_OK) return false;

    // The stored plain length is not used: the caller's expected length
    // bounds the output.
    SizeT produced = capacity;
    SizeT consumed = inputLength - HeaderBytes;
    ELzmaStatus status;
    if (LzmaDecode(output, &produced, input + HeaderBytes, &consumed, input + 1, LZMA_PROPS_SIZE, LZMA_FINISH_ANY,
                   &status, &coreAlloc) != SZ_OK)
        return false;
    *outputLength = (uint32_t)produced;
    return true;
}

}  // namespace TCompStage
}  // namespace Vardmoor
