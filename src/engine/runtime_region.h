#pragma once

// A memory region of its own for one script runtime, at an address that does not
// change while the region exists, with a heap whose bookkeeping lives inside the
// region. Once a runtime has been made in it, keep_image() keeps a copy of the
// bytes the heap then occupies; restore_image() copies them back, which puts every
// allocation, the heap's own lists included, back as they were, so the runtime
// made there is as new again without freeing anything it allocated since.
//
// The region's first part is mapped once (first_part_size bytes) and holds the
// image and, behind it, what an evaluation allocates first. What does not fit
// goes into further mappings that the heap lists in the region: chunks for
// small blocks and a mapping for each large block. Letting go of the growth
// unmaps them all, except for a few megabytes of chunks kept aside for the next
// evaluations; nothing else limits how far the heap may grow. When the system
// refuses memory, the allocation that asked gets none and a small reserve at
// the end of the first part serves the ones after it, so that the engine can
// still make its "out of memory" error and unwind.
//
// Small blocks (up to small_limit bytes: steps of 16 bytes up to 504, then powers
// of two) are kept on their class's free list when freed and reused for the same
// class. Every block is 16-byte aligned. One thread at a time uses a region.

#include <cstddef>
#include <memory>

namespace fenmarlo {

class RuntimeRegion {
public:
    static constexpr std::size_t small_limit = 256 * 1024 - 8;
    static constexpr std::size_t first_part_size = 1024 * 1024;

    // Null when the system refuses the memory.
    static std::unique_ptr<RuntimeRegion> make(std::size_t first_part = first_part_size);
    ~RuntimeRegion();
    RuntimeRegion(const RuntimeRegion&) = delete;
    RuntimeRegion& operator=(const RuntimeRegion&) = delete;

    // Null when the memory is exhausted (or `size` is 0).
    void* allocate(std::size_t size);
    // Null frees nothing.
    void release(void* block);
    // Like realloc: null `block` allocates, size 0 frees and gives null, and on
    // failure the old block stays as it was.
    void* reallocate(void* block, std::size_t size);
    // At least the size asked for.
    static std::size_t usable_size(const void* block);

    // The heap as it stands becomes the image. False when the heap has already
    // grown beyond the first part (make the region with a larger one) or the copy
    // cannot be made.
    bool keep_image();
    // Lets go of the growth, then copies the image back over the first part.
    void restore_image();
    // Unmaps everything beyond the first part. The heap is unusable afterwards
    // until restore_image().
    void let_go_of_growth();

    std::size_t image_bytes() const { return m_image_size; }
    // What the heap has mapped beyond the first part.
    std::size_t grown_bytes() const;
    // Chunks kept mapped, unused, for the next evaluations.
    std::size_t spare_bytes() const { return m_spare_bytes; }

private:
    struct Heap;
    struct Chunk;
    struct Large;
    Chunk* take_spare(std::size_t at_least);

    RuntimeRegion(Heap* heap, std::size_t size) : m_heap(heap), m_size(size) {}

    Heap* m_heap; // at the start of the first part
    std::size_t m_size;
    std::unique_ptr<char[]> m_image;
    std::size_t m_image_size = 0;
    Chunk* m_spare = nullptr;
    std::size_t m_spare_bytes = 0;
};

} // namespace fenmarlo
