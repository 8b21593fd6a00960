// The Huffman decoder: hand-built streams, and round trips through a small
// encoder that keeps its own copy of the tree (a plain array list, written
// separately from the decoder's linked list) and checks the tree's order
// after every change.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "Packages/Zorvak/Compression/CompressionTestSupport.h"
#include "Packages/Zorvak/Compression/TComp.h"
#include "Packages/Zorvak/Compression/TCompLocal.h"
#include "TestSupport/TestSupport.h"

using namespace Vardmoor;
using namespace Vardmoor::CompressionTest;

namespace {

// Checks the Huffman decoder from both sides: fixed bytes with known results, and data that a
// small encoder writes and the decoder must turn back. The tree itself is not in the stream. Both
// sides start from the same weight table and must change their trees alike after each symbol, so
// one tie settled differently can garble all that follows. Encode puts the table number in front
// and feeds the bytes through the model, and Decode runs the stage on a guarded buffer.
constexpr uint32_t End = 256;
constexpr uint32_t Escape = 257;

// Keeps the tree in two forms that must change together: the links in nodes_, and order_, which
// lists the node indices by rising weight. A node stores only its left child; the right one is
// whatever follows that child in order_, so siblings must stay in neighbouring places.
class HuffmanModel {
public:
    explicit HuffmanModel(int table) : adaptive_(table == 0) {
        std::fill(std::begin(leaf_), std::end(leaf_), -1);
        const uint8_t* weights = TCompStage::HuffmanWeights[table];
        uint32_t largest = 0;
        for (uint32_t i = 0; i < 256; i++) {
            if (!weights[i]) continue;
            int node = NewNode(i, weights[i]);
            leaf_[i] = node;
            // A byte as heavy as the heaviest so far goes to the end, after its equals; a lighter
            // one goes in front of its equals. The place among ties decides the codes. In table 0,
            // byte 0 weighs 10 and byte 255 weighs 2, which gives the order 255, 0.
            if (weights[i] >= largest) {
                order_.push_back(node);
                largest = weights[i];
            } else {
                size_t at = 0;
                while (Weight(order_[at]) < weights[i]) at++;
                order_.insert(order_.begin() + (long)at, node);
            }
        }
        // The escape is inserted last and so stands in front of the end symbol.
        for (uint32_t symbol : {End, Escape}) {
            leaf_[symbol] = NewNode(symbol, 1);
            order_.insert(order_.begin(), leaf_[symbol]);
        }
        // Pairs are joined from the light end while order_ grows behind them, until the root is
        // left alone. For table 0 the escape and the end make 2, that and byte 255 make 4, that
        // and byte 0 make 14: 7 nodes in all.
        for (size_t a = 0; a + 1 < order_.size(); a += 2) {
            int left = order_[a], right = order_[a + 1];
            int pair = NewNode(0, Weight(left) + Weight(right));
            nodes_[pair].child = left;
            nodes_[left].parent = nodes_[right].parent = pair;
            order_.push_back(pair);
            if (Weight(pair) >= largest) {
                largest = Weight(pair);
            } else {
                // The search starts behind the pair just joined, since an insertion between
                // siblings would part them. The new node, already at the end, stops the loop there
                // at the latest.
                size_t at = a + 2;
                while (order_[at] != pair && Weight(order_[at]) < Weight(pair)) at++;
                order_.pop_back();
                order_.insert(order_.begin() + (long)at, pair);
            }
        }
        Check();
    }

    bool Has(uint32_t symbol) const { return leaf_[symbol] >= 0; }

    // Writes the code of a symbol in the tree; for a byte not in it, the
    // escape, the byte, and the tree grows.
    void Put(uint32_t symbol, BitWriter& bits) {
        // The code goes out before the tree changes, because the decoder can make the same change
        // only after it has read the symbol.
        if (symbol < 256 && !Has(symbol)) {
            PutCode(leaf_[Escape], bits);
            bits.Put(symbol, 8);
            Add(symbol);
        } else {
            PutCode(leaf_[symbol], bits);
        }
        // The end symbol is not counted, so it keeps the weight 1 it started with, as does the
        // escape.
        if (adaptive_ && symbol < 256) AddWeight(leaf_[symbol]);
    }

    // The escape for a byte the tree already has: wrong data, for the
    // decoder's pool limit.
    void PutEscapeAnyway(uint8_t value, BitWriter& bits) {
        PutCode(leaf_[Escape], bits);
        bits.Put(value, 8);
        // The byte gets one more leaf and leaf_ points to the newest; the older ones stay in the
        // tree and go on using up nodes.
        Add(value);
        if (adaptive_) AddWeight(leaf_[value]);
    }

private:
    struct Node {
        uint32_t value, weight;
        int parent, child;
    };

    int NewNode(uint32_t value, uint32_t weight) {
        nodes_.push_back({value, weight, -1, -1});
        return (int)nodes_.size() - 1;
    }
    uint32_t Weight(int node) const { return nodes_[node].weight; }
    size_t Position(int node) const { return (size_t)(std::find(order_.begin(), order_.end(), node) - order_.begin()); }

    void PutCode(int node, BitWriter& bits) const {
        std::vector<int> path;
        // The climb goes from the leaf to the root, so the bits are found last first and must be
        // turned round. A left child is 0 and a right child 1.
        for (int x = node; nodes_[x].parent >= 0; x = nodes_[x].parent)
            path.push_back(nodes_[nodes_[x].parent].child == x ? 0 : 1);
        std::reverse(path.begin(), path.end());
        for (int bit : path) bits.Put((uint32_t)bit, 1);
    }

    // The lightest node is a leaf, as a parent outweighs its children. It becomes the parent of
    // two new leaves, the new byte on the left with weight 0 and a copy of itself on the right, so
    // its weight is still their sum and the nodes above need no change yet.
    void Add(uint32_t value) {
        int old = order_.front();
        int copy = NewNode(nodes_[old].value, nodes_[old].weight);
        nodes_[copy].parent = old;
        leaf_[nodes_[old].value] = copy;
        int added = NewNode(value, 0);
        nodes_[added].parent = old;
        leaf_[value] = added;
        nodes_[old].child = added;
        order_.insert(order_.begin(), copy);
        order_.insert(order_.begin(), added);
        AddWeight(added);
        // Without adaptive counting Put adds nothing afterwards, so the second count is made here.
        // Either way a new byte has weight 2 once its escape is done.
        if (!adaptive_) AddWeight(added);
    }

    // Adds one to a node and to each of its ancestors. A node that now outweighs its followers
    // first trades places, subtree and all, with the last lighter one, and the climb goes on from
    // its new parent. When 0x41 joins table 0's tree, its second count lifts it to 2 and past the
    // end symbol, which is how it gets 010 and the end 0110.
    void AddWeight(int x) {
        while (x >= 0) {
            uint32_t weight = ++nodes_[x].weight;
            size_t from = Position(x), to = from;
            while (to + 1 < order_.size() && Weight(order_[to + 1]) < weight) to++;
            if (to != from) {
                int y = order_[to];
                int xParent = nodes_[x].parent, yParent = nodes_[y].parent;
                // Both sides are noted before any link changes. If x and y are siblings, the first
                // write makes y the left child, and testing y only then would undo the swap.
                bool xIsLeft = xParent >= 0 && nodes_[xParent].child == x;
                bool yIsLeft = yParent >= 0 && nodes_[yParent].child == y;
                order_.erase(order_.begin() + (long)to);
                order_[from] = y;
                order_.insert(order_.begin() + (long)to, x);
                if (xIsLeft) nodes_[xParent].child = y;
                if (yIsLeft) nodes_[yParent].child = x;
                nodes_[x].parent = yParent;
                nodes_[y].parent = xParent;
            }
            x = nodes_[x].parent;
        }
        Check();
    }

    // The list ascends, every node sits in its parent, and every internal
    // node weighs what its two children weigh.
    void Check() const {
        for (size_t i = 0; i + 1 < order_.size(); i++) ASSERT_LE(Weight(order_[i]), Weight(order_[i + 1]));
        ASSERT_EQ(nodes_[order_.back()].parent, -1);
        for (int node : order_) {
            const Node& n = nodes_[node];
            if (n.child < 0) continue;
            size_t left = Position(n.child);
            ASSERT_LT(left + 1, order_.size());
            int right = order_[left + 1];
            ASSERT_EQ(nodes_[n.child].parent, node);
            ASSERT_EQ(nodes_[right].parent, node);
            ASSERT_EQ(n.weight, Weight(n.child) + Weight(right));
        }
    }

    bool adaptive_;
    std::vector<Node> nodes_;
    std::vector<int> order_;  // lightest first, the root last
    int leaf_[258];
};

Bytes Encode(const Bytes& plain, int table, bool withEnd = true) {
    BitWriter bits;
    bits.Put((uint32_t)table, 8);
    HuffmanModel model(table);
    for (uint8_t b : plain) model.Put(b, bits);
    if (withEnd) model.Put(End, bits);
    return bits.Finish();
}

bool Decode(const Bytes& data, uint32_t capacity, Bytes* plain) {
    // The 16 extra bytes lie behind the capacity that the decoder is told of, so a short overrun
    // changes their 0xCC and shows up in the check below.
    Bytes buffer(capacity + 16, 0xCC);
    uint32_t length = capacity;
    bool ok = TCompStage::DecompressHuffman(buffer.data(), &length, data.data(), (uint32_t)data.size());
    for (size_t i = capacity; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0xCC) << "written past the capacity";
    if (ok) plain->assign(buffer.begin(), buffer.begin() + length);
    return ok;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Data cannot outlive its tables: any change to them shows here.
TEST(HuffmanDecoder, WeightTablesAreFrozen) {
    const auto& t = TCompStage::HuffmanWeights;
    // t refers to the whole array, so sizeof covers every table and not just the first.
    EXPECT_EQ(crc32(0, &t[0][0], sizeof t), 0x017f967fu);

    int counts[9] = {};
    for (int i = 0; i < 9; i++) {
        for (int s = 0; s < 256; s++) counts[i] += t[i][s] != 0;
        EXPECT_EQ(t[i][256], 0);
        EXPECT_EQ(t[i][257], 0);
    }
    EXPECT_EQ(std::vector<int>(counts, counts + 9), (std::vector<int>{2, 256, 98, 256, 16, 64, 18, 34, 66}));
    EXPECT_EQ(t[0][0], 10);
    EXPECT_EQ(t[0][255], 2);
    EXPECT_EQ(Bytes(t[1], t[1] + 8), (Bytes{84, 22, 22, 13, 12, 8, 6, 5}));
    EXPECT_EQ((Bytes{t[2][9], t[2][10], t[2][13], t[2][32]}), (Bytes{3, 39, 35, 255}));
    EXPECT_EQ(Bytes(t[4], t[4] + 4), (Bytes{255, 251, 152, 154}));
    EXPECT_EQ(Bytes(t[5], t[5] + 4), (Bytes{255, 241, 157, 158}));
    EXPECT_EQ(Bytes(t[6], t[6] + 4), (Bytes{195, 203, 245, 65}));
    EXPECT_EQ(Bytes(t[7], t[7] + 4), (Bytes{195, 217, 239, 61}));
    EXPECT_EQ(Bytes(t[8], t[8] + 4), (Bytes{186, 197, 218, 51}));
}

// Streams worked out by hand from table 0's tree: byte 0 is "1", 255 "01",
// the escape "000" and the end "001". After the escape of 0x41 and its
// adaptive count, 0x41 is "010" and the end "0110".
TEST(HuffmanDecoder, DecodesHandBuiltStreams) {
    struct Case {
        const char* name;
        Bytes data;
        uint32_t capacity;
        bool ok;
        Bytes expected;
    } cases[] = {
        {"escape, 0x41, end", {0x00, 0x08, 0x32}, 16, true, Text("A")},
        {"then 0x41 by its own code", {0x00, 0x08, 0x92, 0x01}, 16, true, Text("AA")},
        {"the capacity stops the decode", {0x00, 0x08, 0x92, 0x01}, 1, true, Text("A")},
        {"capacity 0 reads no symbol", {0x00}, 0, true, {}},
        {"byte 0 by its starting code, then end", {0x00, 0x09}, 16, true, {0x00}},
        {"table 9", {0x09, 0x00, 0x00}, 16, false, {}},
        {"table 255", {0xFF, 0x00, 0x00}, 16, false, {}},
        {"no table byte", {}, 16, false, {}},
        {"a code past the end of the data", {0x00}, 16, false, {}},
        {"the escape's byte past the end", {0x00, 0x08}, 16, false, {}},
    };
    // Bits fill each byte from the lowest up: 0x08, 0x32 reads as 000, then 0x41 low bit first as
    // 10000010, then 0110. In the last case 0x08 holds the escape and only 5 of the 8 bits that
    // must follow.
    for (const Case& c : cases) {
        Bytes decoded;
        ASSERT_EQ(Decode(c.data, c.capacity, &decoded), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(decoded, c.expected) << c.name;
        }
    }
}

// Ties the encoder to bytes worked out without it, so that a round trip cannot pass merely because
// both sides share a mistake.
TEST(HuffmanDecoder, TestEncoderAgreesWithTheHandBuiltStreams) {
    EXPECT_EQ(Encode(Text("A"), 0), (Bytes{0x00, 0x08, 0x32}));
    EXPECT_EQ(Encode(Text("AA"), 0), (Bytes{0x00, 0x08, 0x92, 0x01}));
    EXPECT_EQ(Encode({0x00}, 0), (Bytes{0x00, 0x09}));
}

// Every table, with data that needs escapes, long codes (beyond the 7-bit
// cache) and, for table 0, the whole byte range (a full node pool).
TEST(HuffmanDecoder, RoundTripsThroughEveryTable) {
    Bytes text = TestSupport::ReadDataVector("text.bin");
    if (text.empty()) text = Text("the archive holds sectors of the installer's files\r\n\tand their checksums.");
    Bytes everyByte(256);
    // Under table 0 all but bytes 255 and 0 need an escape: 7 + 2 * 254 = 515 nodes.
    for (int i = 0; i < 256; i++) everyByte[i] = (uint8_t)(255 - i);
    std::vector<Bytes> inputs = {text, Random(3000, 1), ZeroHeavy(3000, 2, 60, 20), everyByte,
                                 Concat({everyByte, Random(2000, 3)})};
    Bytes adpcm;
    for (int i = 0; i < 2000; i++) adpcm.push_back((uint8_t)(i % 7 == 0 ? 0x81 : (i * 13) % 5 | (i & 8) << 3));
    inputs.push_back(adpcm);

    for (int table = 0; table < TCompStage::HuffmanTableCount; table++) {
        for (size_t k = 0; k < inputs.size(); k++) {
            const Bytes& plain = inputs[k];
            Bytes data = Encode(plain, table);
            Bytes decoded;
            ASSERT_TRUE(Decode(data, (uint32_t)plain.size(), &decoded)) << table << " " << k;
            EXPECT_EQ(decoded, plain) << table << " " << k;
            // The first decode can stop because its buffer is full; with 100 bytes to spare, only
            // the end symbol stops this one at the right length.
            ASSERT_TRUE(Decode(data, (uint32_t)plain.size() + 100, &decoded)) << table << " " << k;
            EXPECT_EQ(decoded, plain) << "ended by the end symbol " << table << " " << k;
        }
    }
}

TEST(HuffmanDecoder, EscapesBeyondTheNodePoolFail) {
    // 7 starting nodes and 2 per escape: the 255th escape needs 517 of 515.
    for (int escapes : {254, 255}) {
        BitWriter bits;
        bits.Put(0, 8);
        HuffmanModel model(0);
        for (int i = 0; i < escapes; i++) model.PutEscapeAnyway(0x41, bits);
        Bytes data = bits.Finish();
        Bytes decoded;
        // No end symbol is written, so the capacity, equal to the number of escapes, ends the
        // stream that fits.
        EXPECT_EQ(Decode(data, (uint32_t)escapes, &decoded), escapes == 254) << escapes;
    }
}

TEST(HuffmanDecoder, ThroughTheDispatcher) {
    Bytes text = TestSupport::ReadDataVector("text.bin");
    ASSERT_FALSE(text.empty()) << "run TestData.sh and set VARDMOOR_TESTDATA";
    Bytes block = {CompressionMethod::Huffman};
    Bytes data = Encode(text, 2);
    block.insert(block.end(), data.begin(), data.end());
    ASSERT_LT(block.size(), text.size());
    Bytes decoded(text.size());
    uint32_t length = (uint32_t)text.size();
    ASSERT_TRUE(System_TComp::Decompress((uint32_t)block.size(), block.data(), &length, decoded.data()));
    EXPECT_EQ(decoded, text);

    // Huffman, then ADPCM: the samples of the ADPCM block the Huffman data holds.
    Bytes adpcm = {0, 0, 100, 0, 200, 0};
    for (int i = 0; i < 3000; i++) adpcm.push_back((uint8_t)((i * 5) % 3 | (i & 16) << 2));
    for (uint8_t method : {CompressionMethod::HuffmanAdpcmMono, CompressionMethod::HuffmanAdpcmStereo}) {
        bool stereo = method == CompressionMethod::HuffmanAdpcmStereo;
        // The ADPCM stage run alone gives the samples and their length that the two stages behind
        // the dispatcher must match.
        Bytes expected(8192);
        uint32_t expectedLength = (uint32_t)expected.size();
        auto stage = stereo ? TCompStage::DecompressAdpcmStereo : TCompStage::DecompressAdpcmMono;
        ASSERT_TRUE(stage(expected.data(), &expectedLength, adpcm.data(), (uint32_t)adpcm.size()));
        expected.resize(expectedLength);

        Bytes audio = {method};
        // The table number travels as the first byte of the coded data, behind the method byte.
        Bytes coded = Encode(adpcm, stereo ? 8 : 6);
        audio.insert(audio.end(), coded.begin(), coded.end());
        Bytes samples(expectedLength);
        length = expectedLength;
        ASSERT_TRUE(System_TComp::Decompress((uint32_t)audio.size(), audio.data(), &length, samples.data()));
        EXPECT_EQ(samples, expected) << (int)method;
    }
}
