#include "engine/runtime_region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace fenmarlo;

namespace {

// Fills a block with a pattern that depends on its number, so that two blocks
// that overlap, or a copy that lost bytes, show up as a wrong byte.
void fill(void* block, std::size_t size, std::size_t number)
{
    auto* bytes = static_cast<unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(number * 31 + i);
}

bool holds_pattern(const void* block, std::size_t size, std::size_t number)
{
    auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<unsigned char>(number * 31 + i))
            return false;
    }
    return true;
}

bool aligned_16(const void* block)
{
    return reinterpret_cast<std::uintptr_t>(block) % 16 == 0;
}

} // namespace

TEST(RuntimeRegion, BlocksOfEverySizeAreAlignedDistinctAndKeepTheirBytes)
{
    // Around the size classes' edges, the largest small size and the first large
    // ones, and far more than the first part holds.
    std::vector<std::size_t> sizes = {1, 7, 8, 9, 24, 25, 40, 100, 255, 256, 496, 503, 504, 505, 512, 1016, 1017, 4096,
        16376, 16377, 70000, 262136, 262137, 300000};
    for (std::size_t size = 1; size <= 2000; size += 37)
        sizes.push_back(size);
    auto region = RuntimeRegion::make();
    ASSERT_NE(region, nullptr);
    RuntimeRegion& heap = *region;
    std::vector<void*> blocks;
    for (int round = 0; round < 40; ++round) {
        for (std::size_t size : sizes) {
            void* block = heap.allocate(size);
            ASSERT_NE(block, nullptr) << size;
            EXPECT_TRUE(aligned_16(block)) << size;
            EXPECT_GE(RuntimeRegion::usable_size(block), size);
            fill(block, RuntimeRegion::usable_size(block), blocks.size());
            blocks.push_back(block);
        }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
        ASSERT_TRUE(holds_pattern(blocks[i], RuntimeRegion::usable_size(blocks[i]), i)) << "block " << i;
    for (void* block : blocks)
        heap.release(block);
}

TEST(RuntimeRegion, FreedSmallBlockIsReusedForItsSizeClass)
{
    auto region = RuntimeRegion::make();
    ASSERT_NE(region, nullptr);
    RuntimeRegion& heap = *region;
    void* first = heap.allocate(40);
    heap.release(first);
    void* other_class = heap.allocate(200);
    EXPECT_NE(other_class, first);
    EXPECT_EQ(heap.allocate(33), first);
}

TEST(RuntimeRegion, ReallocateKeepsTheBytesAcrossSmallAndLarge)
{
    struct Case {
        std::size_t from;
        std::size_t to;
    };
    const Case cases[] = {
        {16, 8}, // within the block
        {16, 40}, // to a larger class
        {100, 2000}, // to a power-of-two class
        {1000, 262136}, // to the largest small class
        {262136, 262137}, // across the limit
        {100, 300000}, // small to large
        {300000, 900000}, // large to large
        {900000, 270000}, // large shrinking, still large
        {900000, 30}, // large to small
    };
    auto region = RuntimeRegion::make();
    ASSERT_NE(region, nullptr);
    RuntimeRegion& heap = *region;
    for (const auto& c : cases) {
        void* block = heap.allocate(c.from);
        ASSERT_NE(block, nullptr);
        fill(block, c.from, c.from);
        void* moved = heap.reallocate(block, c.to);
        ASSERT_NE(moved, nullptr) << c.from << " -> " << c.to;
        EXPECT_TRUE(aligned_16(moved));
        EXPECT_GE(RuntimeRegion::usable_size(moved), c.to);
        EXPECT_TRUE(holds_pattern(moved, std::min(c.from, c.to), c.from)) << c.from << " -> " << c.to;
        heap.release(moved);
    }
}

TEST(RuntimeRegion, EdgeCasesOfTheAllocatorContract)
{
    auto region = RuntimeRegion::make();
    ASSERT_NE(region, nullptr);
    RuntimeRegion& heap = *region;
    EXPECT_EQ(heap.allocate(0), nullptr);
    heap.release(nullptr);
    EXPECT_EQ(RuntimeRegion::usable_size(nullptr), 0u);

    void* made = heap.reallocate(nullptr, 64);
    ASSERT_NE(made, nullptr);
    EXPECT_GE(RuntimeRegion::usable_size(made), 64u);
    EXPECT_EQ(heap.reallocate(made, 0), nullptr);
    EXPECT_EQ(heap.reallocate(nullptr, 0), nullptr);

    // Beyond any memory: the old block stays usable, and the blocks after the
    // failure (from the reserve) are as good as any.
    void* kept = heap.allocate(3000);
    ASSERT_NE(kept, nullptr);
    fill(kept, 3000, 5);
    EXPECT_EQ(heap.allocate(SIZE_MAX - 8), nullptr);
    EXPECT_EQ(heap.reallocate(kept, SIZE_MAX - 8), nullptr);
    EXPECT_TRUE(holds_pattern(kept, 3000, 5));
    for (std::size_t size : {24u, 100u, 2000u}) {
        void* after = heap.allocate(size);
        ASSERT_NE(after, nullptr);
        EXPECT_TRUE(aligned_16(after)) << size;
        fill(after, size, size);
        EXPECT_TRUE(holds_pattern(after, size, size));
    }
    heap.release(kept);
}

TEST(RuntimeRegion, GrowthIsCountedAndLetGo)
{
    auto region = RuntimeRegion::make();
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->grown_bytes(), 0u);
    void* small = region->allocate(24);
    EXPECT_EQ(region->grown_bytes(), 0u) << "a small block comes from the first part";
    region->release(small);

    void* large = region->allocate(300000);
    ASSERT_NE(large, nullptr);
    const std::size_t one_large = region->grown_bytes();
    EXPECT_GE(one_large, 300000u);
    large = region->reallocate(large, 3000000);
    ASSERT_NE(large, nullptr);
    EXPECT_GE(region->grown_bytes(), 3000000u);
    region->release(large);
    EXPECT_EQ(region->grown_bytes(), 0u);

    // Small blocks past the first part come from chunks; all of it goes at once.
    ASSERT_TRUE(region->keep_image());
    for (int i = 0; i < 20000; ++i)
        ASSERT_NE(region->allocate(200), nullptr);
    ASSERT_NE(region->allocate(500000), nullptr);
    EXPECT_GT(region->grown_bytes(), RuntimeRegion::first_part_size * 3);
    region->restore_image();
    EXPECT_EQ(region->grown_bytes(), 0u);
    // A few megabytes of chunks stay mapped for the next use, no more.
    EXPECT_GT(region->spare_bytes(), 0u);
    EXPECT_LE(region->spare_bytes(), 4 * RuntimeRegion::first_part_size);
    for (int i = 0; i < 20000; ++i)
        ASSERT_NE(region->allocate(200), nullptr);
    EXPECT_GT(region->grown_bytes(), 0u);
    region->restore_image();
    EXPECT_EQ(region->grown_bytes(), 0u);
}

TEST(RuntimeRegion, RestoredImageIsTheHeapAsItWasKept)
{
    auto region = RuntimeRegion::make();
    ASSERT_NE(region, nullptr);
    // Kept blocks, with a free one on a list, as a runtime leaves them when made.
    std::vector<void*> kept;
    for (std::size_t i = 0; i < 50; ++i) {
        kept.push_back(region->allocate(16 + i * 40));
        fill(kept.back(), 16 + i * 40, i);
    }
    void* freed = region->allocate(100);
    region->release(freed);
    ASSERT_TRUE(region->keep_image());

    // What comes after the image: the same blocks in the same order each time.
    auto use = [&](int round) {
        std::vector<void*> got = {region->allocate(100), region->allocate(3000), region->allocate(100)};
        region->release(kept[3]);
        for (std::size_t i = 0; i < kept.size(); i += 2)
            std::memset(kept[i], 0xee, 16);
        for (int i = 0; i < 20000; ++i)
            got.push_back(region->allocate(40 + static_cast<std::size_t>(round)));
        got.push_back(region->allocate(400000));
        return std::vector<void*>(got.begin(), got.begin() + 3);
    };
    const std::vector<void*> first = use(0);
    EXPECT_EQ(first[0], freed) << "the free list was kept with the image";
    for (int round = 1; round <= 3; ++round) {
        region->restore_image();
        EXPECT_EQ(region->grown_bytes(), 0u);
        for (std::size_t i = 0; i < kept.size(); ++i)
            ASSERT_TRUE(holds_pattern(kept[i], 16 + i * 40, i)) << "round " << round << ", block " << i;
        EXPECT_EQ(use(round), first) << "round " << round;
    }
}

TEST(RuntimeRegion, ImageIsNotKeptOnceTheHeapHasGrown)
{
    auto region = RuntimeRegion::make();
    ASSERT_NE(region, nullptr);
    void* large = region->allocate(400000);
    ASSERT_NE(large, nullptr);
    EXPECT_FALSE(region->keep_image());
    region->release(large);
    EXPECT_TRUE(region->keep_image());
    EXPECT_GT(region->image_bytes(), 0u);
    EXPECT_LT(region->image_bytes(), 4096u);
}

TEST(RuntimeRegion, GoingUnmapsWhatWasNeverReleased)
{
    // The sanitizer build's checks of the mappings are what watch this one.
    auto region = RuntimeRegion::make();
    ASSERT_NE(region, nullptr);
    for (std::size_t size : {24u, 400u, 5000u, 200000u, 2000000u})
        ASSERT_NE(region->allocate(size), nullptr);
    void* grown = region->reallocate(region->allocate(600), 600000);
    ASSERT_NE(grown, nullptr);
}
