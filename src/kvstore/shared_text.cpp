/*
 * Copies texts into shared memory blocks. TextBlock::allocate takes heap memory below 2 MiB and an
 * anonymous private mapping above, and the destructor frees each block the same way it was taken.
 * TextArena::add packs texts one after another into its current block, and every SharedText holds
 * its block so the block lives until its last text goes.
 */
#include "kvstore/shared_text.h"

#include <cstring>
#include <new>

#include <sys/mman.h>

namespace fenmarlo {

namespace {

// Below this a block comes from the heap like any small allocation.
constexpr std::size_t mapped_from_bytes = std::size_t(2) << 20;

} // namespace

std::shared_ptr<TextBlock> TextBlock::allocate(std::size_t capacity)
{
    std::shared_ptr<TextBlock> block(new TextBlock());
    if (capacity < mapped_from_bytes) {
        // A zero capacity still gets one byte, so m_data is never null on the heap path.
        block->m_data = new char[capacity == 0 ? 1 : capacity];
    } else {
        void* memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        // A hint only: far fewer page faults where the system has huge pages to give.
        ::madvise(memory, capacity, MADV_HUGEPAGE);
#endif
        block->m_data = static_cast<char*>(memory);
        block->m_mapped = true;
    }
    block->m_capacity = capacity;
    return block;
}

TextBlock::~TextBlock()
{
    if (m_mapped)
        ::munmap(m_data, m_capacity);
    else
        delete[] m_data;
}

SharedText::SharedText(std::string text)
{
    auto owned = std::make_shared<const std::string>(std::move(text));
    // The view points into the string the shared_ptr owns, so moving the pointer into m_owner
    // keeps it valid.
    m_text = *owned;
    m_owner = std::move(owned);
}

SharedText TextArena::add(std::string_view text)
{
    // An empty text takes no block space and has no owner.
    if (text.empty())
        return SharedText();
    // A longer text gets a block of exactly its size, and the current block and m_used stay as
    // they were.
    if (text.size() > m_block_size) {
        auto own = TextBlock::allocate(text.size());
        std::memcpy(own->data(), text.data(), text.size());
        return SharedText(own, std::string_view(own->data(), text.size()));
    }
    // The old block leaves the arena but lives on in its texts. For example, with a 100-byte
    // block, 90 used and a 20-byte text, a new block starts and m_used becomes 20.
    if (!m_block || m_block->capacity() - m_used < text.size()) {
        m_block = TextBlock::allocate(m_block_size);
        m_used = 0;
    }
    char* at = m_block->data() + m_used;
    std::memcpy(at, text.data(), text.size());
    m_used += text.size();
    return SharedText(m_block, std::string_view(at, text.size()));
}

} // namespace fenmarlo
