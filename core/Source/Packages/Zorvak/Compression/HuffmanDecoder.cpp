// The Huffman decoder (method 0x01, and the first stage of 0x41 and 0x81):
// an adaptive Huffman code over bytes. The tree starts from one of nine
// weight tables, chosen by the first byte of the data; new bytes enter it
// through an escape code, and with table 0 it re-weights itself after every
// byte. The system writes no such data, so there is no encoder.
//
// The tree is kept as one list of all nodes in ascending weight, the root
// last. An internal node names its left child; the right child is always the
// left child's next node in the list, so moving a node in the list moves it
// in the tree.
#include <initializer_list>

#include "Packages/Zorvak/Compression/TCompLocal.h"

namespace Vardmoor {
namespace {

constexpr uint32_t EndSymbol = 256;
constexpr uint32_t EscapeSymbol = 257;
constexpr int PoolSize = 515;  // a full tree: 258 leaves, 257 internal nodes
constexpr int CacheBits = 7;
constexpr uint32_t CacheMask = (1u << CacheBits) - 1;

struct HuffmanNode {
    HuffmanNode* previous;  // the weight list
    HuffmanNode* next;
    uint32_t value;  // the symbol of a leaf
    uint32_t weight;
    HuffmanNode* parent;  // null for the root
    HuffmanNode* child;   // the left child; null for a leaf
};

// What the low 7 bits of the bit buffer lead to: for a code of up to 7 bits
// its symbol, for a longer one the node reached after 7 bits.
struct DecodeCacheEntry {
    uint32_t generation;  // entries of an older tree are stale
    uint32_t length;
    uint32_t symbol;
    HuffmanNode* node;
};

// Input bits, lowest bit of each byte first. Bytes are fetched in groups; a
// group may run past the end of the input, and those bits are not data:
// consuming any of them fails.
class BitReader {
public:
    BitReader(const uint8_t* input, uint32_t length) : input_(input), length_(length) {}

    void Fetch(int bytes) {
        for (int i = 0; i < bytes; i++) {
            uint64_t byte = 0;
            if (position_ < length_) {
                byte = input_[position_++];
                real_ += 8;
            }
            buffer_ |= byte << count_;
            count_ += 8;
        }
    }
    int Buffered() const { return count_; }
    uint32_t Peek() const { return (uint32_t)buffer_; }
    bool Consume(int bits) {
        if (bits > real_) return false;
        buffer_ >>= bits;
        count_ -= bits;
        real_ -= bits;
        return true;
    }
    bool ReadByte(uint32_t* value) {
        if (count_ <= 7) Fetch(2);
        *value = Peek() & 0xFF;
        return Consume(8);
    }

private:
    const uint8_t* input_;
    uint32_t length_;
    uint32_t position_ = 0;
    uint64_t buffer_ = 0;
    int count_ = 0;  // bits in the buffer
    int real_ = 0;   // of which taken from the input
};

class HuffmanDecoder {
public:
    bool Decode(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);

private:
    HuffmanNode* Take() {
        if (used_ == PoolSize) return nullptr;
        HuffmanNode* node = &pool_[used_++];
        *node = HuffmanNode{};
        return node;
    }
    void Unlink(HuffmanNode* node) {
        (node->previous ? node->previous->next : head_) = node->next;
        (node->next ? node->next->previous : tail_) = node->previous;
        node->previous = node->next = nullptr;
    }
    void InsertHead(HuffmanNode* node) {
        node->previous = nullptr;
        node->next = head_;
        (head_ ? head_->previous : tail_) = node;
        head_ = node;
    }
    void AppendTail(HuffmanNode* node) {
        node->next = nullptr;
        node->previous = tail_;
        (tail_ ? tail_->next : head_) = node;
        tail_ = node;
    }
    // Before `at`; at the tail when `at` is null.
    void InsertBefore(HuffmanNode* node, HuffmanNode* at) {
        if (!at) return AppendTail(node);
        node->next = at;
        node->previous = at->previous;
        (at->previous ? at->previous->next : head_) = node;
        at->previous = node;
    }

    void Build(int table);
    void AddWeight(HuffmanNode* node);
    bool AddSymbol(uint32_t value);
    bool ReadSymbol(BitReader& bits, uint32_t* symbol);

    bool adaptive_ = false;
    uint32_t generation_ = 0;
    HuffmanNode pool_[PoolSize];
    int used_ = 0;
    HuffmanNode* head_ = nullptr;  // lightest
    HuffmanNode* tail_ = nullptr;  // the root
    HuffmanNode* leaf_[TCompStage::HuffmanSymbolCount] = {};
    DecodeCacheEntry cache_[1 << CacheBits] = {};
};

void HuffmanDecoder::Build(int table) {
    const uint8_t* weights = TCompStage::HuffmanWeights[table];
    uint32_t largest = 0;
    for (uint32_t i = 0; i < 256; i++) {
        if (!weights[i]) continue;
        HuffmanNode* node = Take();
        node->value = i;
        node->weight = weights[i];
        leaf_[i] = node;
        if (node->weight >= largest) {
            AppendTail(node);
            largest = node->weight;
        } else {
            // The tail weighs `largest`, so the search stops in the list.
            HuffmanNode* at = head_;
            while (at->weight < node->weight) at = at->next;
            InsertBefore(node, at);
        }
    }
    for (uint32_t symbol : {EndSymbol, EscapeSymbol}) {
        HuffmanNode* node = Take();
        node->value = symbol;
        node->weight = 1;
        InsertHead(node);
        leaf_[symbol] = node;
    }

    // Pair the two lightest unpaired nodes until one is left: the root.
    for (HuffmanNode* a = head_; a->next;) {
        HuffmanNode* b = a->next;
        HuffmanNode* pair = Take();
        AppendTail(pair);
        pair->weight = a->weight + b->weight;
        pair->child = a;
        a->parent = b->parent = pair;
        if (pair->weight >= largest) {
            largest = pair->weight;
        } else {
            HuffmanNode* at = b->next;
            while (at != pair && at->weight < pair->weight) at = at->next;
            if (at != pair) {
                Unlink(pair);
                InsertBefore(pair, at);
            }
        }
        a = b->next;
    }
    generation_ = 1;  // the zeroed cache is of generation 0: all stale
}

// Adds one to the weight of the node and of each node above it. A node that
// outweighs the nodes after it trades places with the last of them, which
// keeps the list in order and so the tree a Huffman tree.
void HuffmanDecoder::AddWeight(HuffmanNode* x) {
    while (x) {
        uint32_t weight = ++x->weight;
        HuffmanNode* y = x;
        for (HuffmanNode* z = x->next; z && z->weight < weight; z = z->next) y = z;
        if (y != x) {
            HuffmanNode* afterY = y->next;
            HuffmanNode* xParent = x->parent;
            HuffmanNode* yParent = y->parent;
            // Judged before either link changes: the two may be siblings.
            bool xIsLeft = xParent && xParent->child == x;
            bool yIsLeft = yParent && yParent->child == y;
            Unlink(y);
            InsertBefore(y, x);
            Unlink(x);
            InsertBefore(x, afterY);
            if (xIsLeft) xParent->child = y;
            if (yIsLeft) yParent->child = x;
            x->parent = yParent;
            y->parent = xParent;
            generation_++;
        }
        x = x->parent;
    }
}

// Brings a new byte into the tree: the lightest leaf becomes a node whose
// children are the new byte (weight 0) and a copy of the old leaf.
bool HuffmanDecoder::AddSymbol(uint32_t value) {
    if (used_ + 2 > PoolSize) return false;
    HuffmanNode* old = head_;
    HuffmanNode* copy = Take();
    InsertHead(copy);
    copy->value = old->value;
    copy->weight = old->weight;
    copy->parent = old;
    leaf_[old->value] = copy;
    HuffmanNode* added = Take();
    InsertHead(added);
    added->value = value;
    added->weight = 0;
    added->parent = old;
    leaf_[value] = added;
    old->child = added;
    generation_++;  // the old leaf's code now leads further
    AddWeight(added);
    if (!adaptive_) AddWeight(added);
    return true;
}

bool HuffmanDecoder::ReadSymbol(BitReader& bits, uint32_t* symbol) {
    if (bits.Buffered() <= 7) bits.Fetch(2);
    const uint32_t index = bits.Peek() & CacheMask;
    const DecodeCacheEntry& entry = cache_[index];
    HuffmanNode* node = tail_;
    bool fromRoot = true;
    if (entry.generation == generation_) {
        if (entry.length <= (uint32_t)CacheBits) {
            if (!bits.Consume((int)entry.length)) return false;
            *symbol = entry.symbol;
            return true;
        }
        if (!bits.Consume(CacheBits)) return false;
        node = entry.node;
        fromRoot = false;
    }

    uint32_t code = 0, length = 0;
    HuffmanNode* afterCacheBits = nullptr;
    while (node->child) {
        if (bits.Buffered() == 0) bits.Fetch(4);
        uint32_t bit = bits.Peek() & 1;
        if (!bits.Consume(1)) return false;
        node = bit ? node->child->next : node->child;
        if (length < (uint32_t)CacheBits) code |= bit << length;
        if (++length == (uint32_t)CacheBits) afterCacheBits = node;
    }
    if (fromRoot) {
        if (length > (uint32_t)CacheBits) {
            cache_[code] = {generation_, length, 0, afterCacheBits};
        } else {
            for (uint32_t i = code; i <= CacheMask; i += 1u << length)
                cache_[i] = {generation_, length, node->value, nullptr};
        }
    }
    *symbol = node->value;
    return true;
}

bool HuffmanDecoder::Decode(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength) {
    BitReader bits(input, inputLength);
    uint32_t table;
    if (!bits.ReadByte(&table) || table >= (uint32_t)TCompStage::HuffmanTableCount) return false;
    Build((int)table);
    adaptive_ = table == 0;

    const uint32_t capacity = *outputLength;
    uint32_t written = 0;
    while (written < capacity) {
        uint32_t symbol;
        if (!ReadSymbol(bits, &symbol)) return false;
        if (symbol == EscapeSymbol) {
            if (!bits.ReadByte(&symbol) || !AddSymbol(symbol)) return false;
        } else if (symbol == EndSymbol) {
            break;
        }
        output[written++] = (uint8_t)symbol;
        if (adaptive_ && written < capacity) AddWeight(leaf_[symbol]);
    }
    *outputLength = written;
    return true;
}

}  // namespace

namespace TCompStage {

bool DecompressHuffman(uint8_t* output, uint32_t* outputLength, const uint8_t* input, uint32_t inputLength) {
    HuffmanDecoder* decoder = new HuffmanDecoder();
    bool ok = decoder->Decode(output, outputLength, input, inputLength);
    delete decoder;
    return ok;
}

}  // namespace TCompStage
}  // namespace Vardmoor
