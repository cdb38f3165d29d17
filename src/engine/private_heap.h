#pragma once

// Memory for one owner that may move from thread to thread (one at a time): small
// blocks are cut from larger blocks that belong to this heap alone, so using and
// freeing them takes no lock that another thread holds. That matters for a
// script runtime made on one thread, used on another and freed on a third: with
// the process's allocator each of its many small frees would take the lock of the
// arena of the thread that made the block, while that thread is busy making the
// next runtime.
//
// Small blocks (up to small_limit bytes, in 37 size classes: steps of 16 bytes up
// to 504, then powers of two) are kept on their class's free list when freed and
// reused for the same class; larger ones come from the process's allocator. Everything goes back when the heap goes, even blocks never freed.
// Every block is 16-byte aligned.

#include <cstddef>

namespace fenmarlo {

class PrivateHeap {
public:
    static constexpr std::size_t small_limit = 16384 - 8;
    static constexpr std::size_t class_count = 37;

    PrivateHeap() = default;
    ~PrivateHeap();
    PrivateHeap(const PrivateHeap&) = delete;
    PrivateHeap& operator=(const PrivateHeap&) = delete;

    // Null when the memory is exhausted (or `size` is 0).
    void* allocate(std::size_t size);
    // Null frees nothing.
    void release(void* block);
    // Like realloc: null `block` allocates, size 0 frees and gives null, and on
    // failure the old block stays as it was.
    void* reallocate(void* block, std::size_t size);
    // At least the size asked for.
    static std::size_t usable_size(const void* block);

    // What the heap holds from the process's allocator: its regions and its large
    // blocks.
    std::size_t bytes() const { return m_bytes; }

private:
    struct Region;
    struct Large;

    void* allocate_small(std::size_t size_class);
    void* allocate_large(std::size_t size);
    void release_large(Large* large);
    bool add_region(std::size_t at_least);

    void* m_free[class_count + 1] = {};
    char* m_next = nullptr; // where the next small block starts, in the newest region
    char* m_end = nullptr;
    Region* m_regions = nullptr;
    Large* m_large = nullptr;
    std::size_t m_next_region_size = 0;
    std::size_t m_bytes = 0;
};

} // namespace fenmarlo
