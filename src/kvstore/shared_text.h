#pragma once

// Texts that share the memory they lie in: the store file read at start-up, parts
// of which are the loaded records' store texts, and the blocks the load fills with
// their reply texts. Memory fresh from the system costs more to touch than to
// fill, so a large load takes it in a few large blocks (in huge pages where the
// system allows) instead of one growing string per text; a block is freed with
// the last text in it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace fenmarlo {

class TextBlock {
public:
    // `capacity` bytes, not initialised; throws std::bad_alloc when there is no memory.
    static std::shared_ptr<TextBlock> allocate(std::size_t capacity);
    ~TextBlock();
    TextBlock(const TextBlock&) = delete;
    TextBlock& operator=(const TextBlock&) = delete;

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    std::size_t capacity() const { return m_capacity; }

private:
    TextBlock() = default;

    char* m_data = nullptr;
    std::size_t m_capacity = 0;
    bool m_mapped = false;
};

// A text that owns its memory alone, or lies in memory that `owner` keeps alive.
class SharedText {
public:
    SharedText() = default;
    explicit SharedText(std::string text);
    SharedText(std::shared_ptr<const void> owner, std::string_view text) : m_owner(std::move(owner)), m_text(text) {}

    std::string_view view() const { return m_text; }
    std::size_t size() const { return m_text.size(); }

private:
    std::shared_ptr<const void> m_owner;
    std::string_view m_text;
};

// Copies texts into blocks of `block_size` bytes, a new block when one is full; a
// text longer than that gets a block of its own. One arena per thread.
class TextArena {
public:
    explicit TextArena(std::size_t block_size) : m_block_size(block_size) {}

    SharedText add(std::string_view text);

private:
    std::size_t m_block_size;
    std::shared_ptr<TextBlock> m_block;
    std::size_t m_used = 0;
};

} // namespace fenmarlo
