#include "engine/runtime_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

// Under AddressSanitizer the heap marks what is not handed out (free blocks and
// the unused rest of the heap's memory) as unaddressable, so that the sanitizer
// still sees overruns and uses after free inside the region.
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
// classes 33 .. 41 (n = 10 .. 18). Spans are multiples of 16 and start at 8 mod
// 16, so every block starts 16-byte aligned. A large block's size is above
// small_limit.
namespace {

constexpr std::size_t word = sizeof(std::size_t);
constexpr std::size_t fine_classes = 32;
constexpr std::size_t class_count = 41;
constexpr std::size_t first_chunk_size = 1024 * 1024;
constexpr std::size_t largest_chunk_size = 64 * 1024 * 1024;
// Chunks kept mapped for the next evaluations, at most: fresh pages cost far more
// to touch than to copy into, and most scripts that outgrow the first part
// outgrow it by a few megabytes.
constexpr std::size_t spare_chunk_bytes = 4 * 1024 * 1024;
// Set aside at the end of the first part for when the system refuses memory:
// enough for the engine to make its "out of memory" error and unwind, which
// frees what the script held.
constexpr std::size_t reserve_size = 64 * 1024;

std::size_t class_span(std::size_t size_class)
{
    return size_class <= fine_classes ? size_class * 16 : std::size_t{512} << (size_class - fine_classes);
}
std::size_t class_of(std::size_t size)
{
    const std::size_t span = size + word;
    if (span <= fine_classes * 16)
        return (span + 15) / 16;
    return fine_classes + static_cast<std::size_t>(std::bit_width(span - 1)) - 9;
}
static_assert(RuntimeRegion::small_limit + word == std::size_t{512} << (class_count - fine_classes));

std::size_t read_word(const void* block)
{
    std::size_t value;
    std::memcpy(&value, static_cast<const char*>(block) - word, word);
    return value;
}

void write_word(void* block, std::size_t value)
{
    std::memcpy(static_cast<char*>(block) - word, &value, word);
}

std::size_t page_rounded(std::size_t size)
{
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

void* map_pages(std::size_t size)
{
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? nullptr : at;
}

// For memory the heap may have marked: the sanitizer's marks outlive a mapping,
// and whoever maps the range next must find it addressable. (Large blocks are
// never marked, and clearing the marks of gigabytes would touch an eighth as
// much of the sanitizer's own memory.)
void unmap_marked_pages(void* at, std::size_t size)
{
    HEAP_UNPOISON(at, size);
    munmap(at, size);
}

} // namespace

// Mapped beyond the first part for small blocks.
struct RuntimeRegion::Chunk {
    Chunk* next;
    std::size_t size;
};

// Each large block is a mapping of its own, listed so that letting go of the
// growth finds it.
struct RuntimeRegion::Large {
    Large* previous;
    Large* next;
    std::size_t mapped;
    std::size_t size; // the word before the block
};

struct RuntimeRegion::Heap {
    RuntimeRegion* owner;
    void* free[class_count + 1];
    char* next; // where the next small block starts
    char* end;
    char* reserve; // null once taken
    Chunk* chunks;
    Large* large;
    std::size_t next_chunk_size;
    std::size_t grown;

    void* allocate_small(std::size_t size_class);
    bool add_chunk(std::size_t at_least);
    void* allocate_large(std::size_t size);
    void release_large(Large* large);
    void* reallocate_large(Large* large, std::size_t size);
    void mark_free_memory();
    void take_reserve();
};

// Where the first block's word goes behind a header of `size` bytes: 8 mod 16.
constexpr std::size_t after_header(std::size_t size)
{
    return (size + 15) / 16 * 16 + word;
}

std::unique_ptr<RuntimeRegion> RuntimeRegion::make(std::size_t first_part)
{
    first_part = page_rounded(std::max(first_part, after_header(sizeof(Heap)) + reserve_size + 4096));
    void* at = map_pages(first_part);
    if (!at)
        return nullptr;
    auto* heap = new (at) Heap{};
    auto* region = new (std::nothrow) RuntimeRegion(heap, first_part);
    if (!region) {
        unmap_marked_pages(at, first_part);
        return nullptr;
    }
    heap->owner = region;
    heap->next = static_cast<char*>(at) + after_header(sizeof(Heap));
    heap->end = static_cast<char*>(at) + first_part - reserve_size;
    heap->reserve = heap->end;
    heap->next_chunk_size = first_chunk_size;
    HEAP_POISON(heap->next, first_part - after_header(sizeof(Heap)));
    return std::unique_ptr<RuntimeRegion>(region);
}

RuntimeRegion::~RuntimeRegion()
{
    let_go_of_growth();
    while (m_spare) {
        Chunk* next = m_spare->next;
        unmap_marked_pages(m_spare, m_spare->size);
        m_spare = next;
    }
    unmap_marked_pages(m_heap, m_size);
}

RuntimeRegion::Chunk* RuntimeRegion::take_spare(std::size_t at_least)
{
    for (Chunk** link = &m_spare; *link; link = &(*link)->next) {
        Chunk* chunk = *link;
        if (chunk->size >= at_least) {
            *link = chunk->next;
            m_spare_bytes -= chunk->size;
            return chunk;
        }
    }
    return nullptr;
}

void* RuntimeRegion::allocate(std::size_t size)
{
    if (size == 0)
        return nullptr;
    void* block = size > small_limit ? m_heap->allocate_large(size) : m_heap->allocate_small(class_of(size));
    if (!block)
        m_heap->take_reserve();
    return block;
}

// The allocation that found no memory fails; the ones after it, the error's
// among them, have the reserve.
void RuntimeRegion::Heap::take_reserve()
{
    if (!reserve)
        return;
    next = reserve + word; // a word at 8 mod 16, as everywhere
    end = reserve + reserve_size;
    reserve = nullptr;
}

void* RuntimeRegion::Heap::allocate_small(std::size_t size_class)
{
    const std::size_t span = class_span(size_class);
    const std::size_t size = span - word;
    if (void* block = free[size_class]) {
        HEAP_UNPOISON(block, size);
        std::memcpy(&free[size_class], block, sizeof(void*));
        return block;
    }
    if (static_cast<std::size_t>(end - next) < span && !add_chunk(span))
        return nullptr;
    void* block = next + word;
    next += span;
    HEAP_UNPOISON(next - span, span);
    write_word(block, size);
    return block;
}

bool RuntimeRegion::Heap::add_chunk(std::size_t at_least)
{
    constexpr std::size_t header = after_header(sizeof(Chunk));
    Chunk* chunk = owner->take_spare(at_least + header);
    if (!chunk) {
        const std::size_t mapped = page_rounded(std::max(next_chunk_size, at_least + header));
        chunk = static_cast<Chunk*>(map_pages(mapped));
        if (!chunk)
            return false;
        chunk->size = mapped;
    }
    const std::size_t size = chunk->size;
    // What is left of the current chunk is lost until the image comes back.
    chunk->next = chunks;
    chunks = chunk;
    grown += size;
    next = reinterpret_cast<char*>(chunk) + header;
    end = reinterpret_cast<char*>(chunk) + size;
    HEAP_POISON(next, size - header);
    next_chunk_size = std::min(size * 2, largest_chunk_size);
    return true;
}

void* RuntimeRegion::Heap::allocate_large(std::size_t size)
{
    static_assert(sizeof(Large) % 16 == 0, "a large block must start 16-byte aligned");
    if (size > SIZE_MAX / 2)
        return nullptr;
    const std::size_t mapped = page_rounded(sizeof(Large) + size);
    auto* block = static_cast<Large*>(map_pages(mapped));
    if (!block)
        return nullptr;
    block->previous = nullptr;
    block->next = large;
    block->mapped = mapped;
    block->size = mapped - sizeof(Large);
    if (large)
        large->previous = block;
    large = block;
    grown += mapped;
    return block + 1;
}

void RuntimeRegion::Heap::release_large(Large* block)
{
    grown -= block->mapped;
    if (block->previous)
        block->previous->next = block->next;
    else
        large = block->next;
    if (block->next)
        block->next->previous = block->previous;
    munmap(block, block->mapped);
}

void* RuntimeRegion::Heap::reallocate_large(Large* block, std::size_t size)
{
    if (size > SIZE_MAX / 2)
        return nullptr;
    const std::size_t mapped = page_rounded(sizeof(Large) + size);
    if (mapped == block->mapped)
        return block + 1;
    void* at = mremap(block, block->mapped, mapped, MREMAP_MAYMOVE);
    if (at == MAP_FAILED)
        return nullptr;
    auto* moved = static_cast<Large*>(at);
    grown = grown - moved->mapped + mapped;
    moved->mapped = mapped;
    moved->size = mapped - sizeof(Large);
    if (moved->previous)
        moved->previous->next = moved;
    else
        large = moved;
    if (moved->next)
        moved->next->previous = moved;
    return moved + 1;
}

void RuntimeRegion::release(void* block)
{
    if (!block)
        return;
    const std::size_t size = read_word(block);
    if (size > small_limit) {
        m_heap->release_large(static_cast<Large*>(block) - 1);
        return;
    }
    const std::size_t size_class = class_of(size);
    std::memcpy(block, &m_heap->free[size_class], sizeof(void*));
    m_heap->free[size_class] = block;
    HEAP_POISON(block, size);
}

void* RuntimeRegion::reallocate(void* block, std::size_t size)
{
    if (!block)
        return allocate(size);
    if (size == 0) {
        release(block);
        return nullptr;
    }
    const std::size_t old_size = read_word(block);
    if (old_size > small_limit && size > small_limit) {
        void* moved = m_heap->reallocate_large(static_cast<Large*>(block) - 1, size);
        if (!moved)
            m_heap->take_reserve();
        return moved;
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

std::size_t RuntimeRegion::usable_size(const void* block)
{
    return block ? read_word(block) : 0;
}

std::size_t RuntimeRegion::grown_bytes() const
{
    return m_heap->grown;
}

// Under the sanitizer: free blocks and the rest of the current chunk are not
// handed out. Expects the first part addressable.
void RuntimeRegion::Heap::mark_free_memory()
{
#if defined(__SANITIZE_ADDRESS__)
    for (std::size_t size_class = 1; size_class <= class_count; ++size_class) {
        for (void* block = free[size_class]; block;) {
            void* following;
            std::memcpy(&following, block, sizeof(void*));
            HEAP_POISON(block, class_span(size_class) - word);
            block = following;
        }
    }
    HEAP_POISON(next, static_cast<std::size_t>(end - next));
    if (reserve)
        HEAP_POISON(reserve, reserve_size);
#endif
}

bool RuntimeRegion::keep_image()
{
    if (m_heap->chunks || m_heap->large)
        return false;
    const std::size_t size = static_cast<std::size_t>(m_heap->next - reinterpret_cast<char*>(m_heap));
    m_image.reset(new (std::nothrow) char[size]);
    if (!m_image)
        return false;
    HEAP_UNPOISON(m_heap, size);
    std::memcpy(m_image.get(), m_heap, size);
    m_image_size = size;
    m_heap->mark_free_memory();
    return true;
}

void RuntimeRegion::let_go_of_growth()
{
    for (Chunk* chunk = m_heap->chunks; chunk;) {
        Chunk* next = chunk->next;
        if (m_spare_bytes + chunk->size <= spare_chunk_bytes) {
            HEAP_UNPOISON(chunk, chunk->size);
            chunk->next = m_spare;
            m_spare = chunk;
            m_spare_bytes += chunk->size;
        } else {
            unmap_marked_pages(chunk, chunk->size);
        }
        chunk = next;
    }
    for (Large* block = m_heap->large; block;) {
        Large* next = block->next;
        munmap(block, block->mapped);
        block = next;
    }
    m_heap->chunks = nullptr;
    m_heap->large = nullptr;
    m_heap->grown = 0;
}

void RuntimeRegion::restore_image()
{
    if (m_heap->grown)
        let_go_of_growth();
    HEAP_UNPOISON(m_heap, m_size);
    std::memcpy(static_cast<void*>(m_heap), m_image.get(), m_image_size);
    m_heap->mark_free_memory();
}

} // namespace fenmarlo
