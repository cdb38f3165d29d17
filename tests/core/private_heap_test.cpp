#include "engine/private_heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace fenmarlo;

namespace {

// Fills a block with a pattern that depends on its number, so that two blocks
// that overlap, or a copy that lost bytes, show up as a wrong byte.
void fill(void* block, std::size_t size, std::size_t number) {
    auto* bytes = static_cast<unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(number * 31 + i);
}

bool holds_pattern(const void* block, std::size_t size, std::size_t number) {
    auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<unsigned char>(number * 31 + i))
            return false;
    }
    return true;
}

bool aligned_16(const void* block) { return reinterpret_cast<std::uintptr_t>(block) % 16 == 0; }

} // namespace

TEST(PrivateHeap, BlocksOfEverySizeAreAlignedDistinctAndKeepTheirBytes)
{
    // Around the size classes' edges, the largest small size and the first large
    // ones, and far more than one region holds.
    std::vector<std::size_t> sizes = {1, 7, 8, 9, 24, 25, 40, 100, 255, 256, 496, 503, 504, 505, 512,
                                      1016, 1017, 4096, 16376, 16377, 70000, 300000};
    for (std::size_t size = 1; size <= 2000; size += 37)
        sizes.push_back(size);
    PrivateHeap heap;
    std::vector<void*> blocks;
    for (int round = 0; round < 40; ++round) {
        for (std::size_t size : sizes) {
            void* block = heap.allocate(size);
            ASSERT_NE(block, nullptr) << size;
            EXPECT_TRUE(aligned_16(block)) << size;
            EXPECT_GE(PrivateHeap::usable_size(block), size);
            fill(block, PrivateHeap::usable_size(block), blocks.size());
            blocks.push_back(block);
        }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
        ASSERT_TRUE(holds_pattern(blocks[i], PrivateHeap::usable_size(blocks[i]), i)) << "block " << i;
    for (void* block : blocks)
        heap.release(block);
}

TEST(PrivateHeap, FreedSmallBlockIsReusedForItsSizeClass)
{
    PrivateHeap heap;
    void* first = heap.allocate(40);
    heap.release(first);
    void* other_class = heap.allocate(200);
    EXPECT_NE(other_class, first);
    EXPECT_EQ(heap.allocate(33), first);
}

TEST(PrivateHeap, ReallocateKeepsTheBytesAcrossSmallAndLarge)
{
    struct Case {
        std::size_t from;
        std::size_t to;
    };
    const Case cases[] = {
        {16, 8},          // within the block
        {16, 40},         // to a larger class
        {100, 2000},      // to a power-of-two class
        {1000, 16376},    // to the largest small class
        {16376, 16377},   // across the limit
        {100, 20000},     // small to large
        {20000, 90000},   // large to large
        {90000, 17000},   // large shrinking, still large
        {90000, 30},      // large to small
    };
    PrivateHeap heap;
    for (const auto& c : cases) {
        void* block = heap.allocate(c.from);
        ASSERT_NE(block, nullptr);
        fill(block, c.from, c.from);
        void* moved = heap.reallocate(block, c.to);
        ASSERT_NE(moved, nullptr) << c.from << " -> " << c.to;
        EXPECT_TRUE(aligned_16(moved));
        EXPECT_GE(PrivateHeap::usable_size(moved), c.to);
        EXPECT_TRUE(holds_pattern(moved, std::min(c.from, c.to), c.from)) << c.from << " -> " << c.to;
        heap.release(moved);
    }
}

TEST(PrivateHeap, EdgeCasesOfTheAllocatorContract)
{
    PrivateHeap heap;
    EXPECT_EQ(heap.allocate(0), nullptr);
    heap.release(nullptr);
    EXPECT_EQ(PrivateHeap::usable_size(nullptr), 0u);

    void* made = heap.reallocate(nullptr, 64);
    ASSERT_NE(made, nullptr);
    EXPECT_GE(PrivateHeap::usable_size(made), 64u);
    EXPECT_EQ(heap.reallocate(made, 0), nullptr);
    EXPECT_EQ(heap.reallocate(nullptr, 0), nullptr);

    // Beyond any memory: the old block stays usable.
    void* kept = heap.allocate(3000);
    ASSERT_NE(kept, nullptr);
    fill(kept, 3000, 5);
    EXPECT_EQ(heap.allocate(SIZE_MAX - 8), nullptr);
    EXPECT_EQ(heap.reallocate(kept, SIZE_MAX - 8), nullptr);
    EXPECT_TRUE(holds_pattern(kept, 3000, 5));
    heap.release(kept);
}

TEST(PrivateHeap, BytesCountRegionsAndLargeBlocks)
{
    PrivateHeap heap;
    EXPECT_EQ(heap.bytes(), 0u);
    void* small = heap.allocate(24);
    const std::size_t one_region = heap.bytes();
    EXPECT_GT(one_region, 0u);
    heap.release(small);
    EXPECT_EQ(heap.bytes(), one_region);
    void* large = heap.allocate(100000);
    EXPECT_EQ(heap.bytes(), one_region + 100000);
    large = heap.reallocate(large, 300000);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(heap.bytes(), one_region + 300000);
    heap.release(large);
    EXPECT_EQ(heap.bytes(), one_region);
}

TEST(PrivateHeap, GoingFreesWhatWasNeverReleased)
{
    // The leak check of the sanitizer build is what watches this one.
    PrivateHeap heap;
    for (std::size_t size : {24u, 400u, 5000u, 200000u})
        ASSERT_NE(heap.allocate(size), nullptr);
    void* grown = heap.reallocate(heap.allocate(600), 60000);
    ASSERT_NE(grown, nullptr);
}
