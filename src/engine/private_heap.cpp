#include "engine/private_heap.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// Under AddressSanitizer the heap marks what is not handed out (free blocks, the
// words before each block, the unused rest of a region) as unaddressable, so that
// the sanitizer still sees overruns and uses after free inside the heap.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HEAP_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define HEAP_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define HEAP_POISON(address, size) ((void)(address), (void)(size))
#define HEAP_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace fenmarlo {

// Every block is preceded by one word: its usable size. A small block and its word
// fill its class's span: 16k bytes for classes k = 1 .. 32, then 2^n bytes for
// classes 33 .. 37 (n = 10 .. 14). Spans are multiples of 16 and start at 8 mod
// 16, so every block starts 16-byte aligned. A large block's size is above
// small_limit.
namespace {

constexpr std::size_t word = sizeof(std::size_t);
constexpr std::size_t fine_classes = 32;
// Below the process allocator's threshold for mapping memory of its own: a region
// comes from its arena, and the making of a runtime and context fits in one.
constexpr std::size_t first_region_size = 120 * 1024;
constexpr std::size_t largest_region_size = 1024 * 1024;

std::size_t class_span(std::size_t size_class) {
    return size_class <= fine_classes ? size_class * 16 : std::size_t{512} << (size_class - fine_classes);
}
std::size_t class_of(std::size_t size) {
    const std::size_t span = size + word;
    if (span <= fine_classes * 16)
        return (span + 15) / 16;
    return fine_classes + static_cast<std::size_t>(std::bit_width(span - 1)) - 9;
}
static_assert(PrivateHeap::small_limit + word == std::size_t{512} << (PrivateHeap::class_count - fine_classes));

// A large block's word belongs to its list entry and is never marked.
std::size_t read_word(const void* block) {
    auto* at = static_cast<const char*>(block) - word;
    HEAP_UNPOISON(at, word);
    std::size_t value;
    std::memcpy(&value, at, word);
    if (value <= PrivateHeap::small_limit)
        HEAP_POISON(at, word);
    return value;
}

void write_word(void* block, std::size_t value) {
    auto* at = static_cast<char*>(block) - word;
    HEAP_UNPOISON(at, word);
    std::memcpy(at, &value, word);
    HEAP_POISON(at, word);
}

} // namespace

struct PrivateHeap::Region {
    Region* next;
    std::size_t size;
};

// Large blocks are kept in a list so that the heap can free them all when it goes.
struct PrivateHeap::Large {
    Large* previous;
    Large* next;
    std::size_t unused;
    std::size_t size; // the word before the block
};

PrivateHeap::~PrivateHeap() {
    while (m_large) {
        Large* next = m_large->next;
        std::free(m_large);
        m_large = next;
    }
    while (m_regions) {
        Region* next = m_regions->next;
        HEAP_UNPOISON(m_regions, m_regions->size);
        std::free(m_regions);
        m_regions = next;
    }
}

void* PrivateHeap::allocate(std::size_t size) {
    if (size == 0)
        return nullptr;
    if (size > small_limit)
        return allocate_large(size);
    return allocate_small(class_of(size));
}

void* PrivateHeap::allocate_small(std::size_t size_class) {
    const std::size_t span = class_span(size_class);
    const std::size_t size = span - word;
    if (void* block = m_free[size_class]) {
        HEAP_UNPOISON(block, size);
        std::memcpy(&m_free[size_class], block, sizeof(void*));
        return block;
    }
    if (static_cast<std::size_t>(m_end - m_next) < span && !add_region(span))
        return nullptr;
    void* block = m_next + word;
    m_next += span;
    write_word(block, size);
    HEAP_UNPOISON(block, size);
    return block;
}

bool PrivateHeap::add_region(std::size_t at_least) {
    // The header and one word of padding put the first block's word at 8 mod 16.
    constexpr std::size_t header = sizeof(Region) + word;
    std::size_t size = std::max(m_next_region_size, first_region_size);
    size = std::max(size, at_least + header);
    auto* region = static_cast<Region*>(std::malloc(size));
    if (!region)
        return false;
    region->next = m_regions;
    region->size = size;
    m_regions = region;
    m_bytes += size;
    m_next = reinterpret_cast<char*>(region) + header;
    m_end = reinterpret_cast<char*>(region) + size;
    HEAP_POISON(m_next, size - header);
    m_next_region_size = std::min(size * 2, largest_region_size);
    return true;
}

void* PrivateHeap::allocate_large(std::size_t size) {
    static_assert(sizeof(Large) % 16 == 0, "a large block must start 16-byte aligned");
    if (size > SIZE_MAX - sizeof(Large))
        return nullptr;
    auto* large = static_cast<Large*>(std::malloc(sizeof(Large) + size));
    if (!large)
        return nullptr;
    large->previous = nullptr;
    large->next = m_large;
    large->size = size;
    m_bytes += size;
    if (m_large)
        m_large->previous = large;
    m_large = large;
    return large + 1;
}

void PrivateHeap::release_large(Large* large) {
    m_bytes -= large->size;
    if (large->previous)
        large->previous->next = large->next;
    else
        m_large = large->next;
    if (large->next)
        large->next->previous = large->previous;
    std::free(large);
}

void PrivateHeap::release(void* block) {
    if (!block)
        return;
    const std::size_t size = read_word(block);
    if (size > small_limit) {
        release_large(static_cast<Large*>(block) - 1);
        return;
    }
    const std::size_t size_class = class_of(size);
    std::memcpy(block, &m_free[size_class], sizeof(void*));
    m_free[size_class] = block;
    HEAP_POISON(block, size);
}

void* PrivateHeap::reallocate(void* block, std::size_t size) {
    if (!block)
        return allocate(size);
    if (size == 0) {
        release(block);
        return nullptr;
    }
    const std::size_t old_size = read_word(block);
    if (old_size > small_limit && size > small_limit) {
        auto* old_large = static_cast<Large*>(block) - 1;
        if (size > SIZE_MAX - sizeof(Large))
            return nullptr;
        auto* large = static_cast<Large*>(std::realloc(old_large, sizeof(Large) + size));
        if (!large)
            return nullptr;
        m_bytes = m_bytes - large->size + size;
        large->size = size;
        if (large->previous)
            large->previous->next = large;
        else
            m_large = large;
        if (large->next)
            large->next->previous = large;
        return large + 1;
    }
    if (old_size <= small_limit && size <= old_size)
        return block;
    void* moved = allocate(size);
    if (!moved)
        return nullptr;
    std::memcpy(moved, block, std::min(old_size, size));
    release(block);
    return moved;
}

std::size_t PrivateHeap::usable_size(const void* block) { return block ? read_word(block) : 0; }

} // namespace fenmarlo
