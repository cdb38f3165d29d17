#include "engine/append_only_text.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace fenmarlo {

std::size_t AppendOnlyText::chunk_of(std::size_t offset)
{
    // Chunk i covers [first_chunk * (2^i - 1), first_chunk * (2^(i+1) - 1)).
    return static_cast<std::size_t>(std::bit_width(offset / first_chunk + 1)) - 1;
}

void AppendOnlyText::append(std::string_view bytes)
{
    while (!bytes.empty()) {
        std::size_t index = chunk_of(m_size);
        if (index >= chunk_count)
            throw std::bad_alloc();
        auto& chunk = m_chunks[index];
        if (!chunk)
            chunk = std::make_unique_for_overwrite<char[]>(chunk_size(index));
        std::size_t offset = m_size - chunk_start(index);
        std::size_t count = std::min(bytes.size(), chunk_size(index) - offset);
        std::memcpy(chunk.get() + offset, bytes.data(), count);
        m_size += count;
        bytes.remove_prefix(count);
    }
}

void AppendOnlyText::append_pieces(std::size_t length, std::vector<std::string_view>& out) const
{
    // Stops at `length` without looking at the next chunk's pointer, which the
    // writer may be storing just now.
    for (std::size_t index = 0, at = 0; at < length; ++index) {
        std::size_t count = std::min(chunk_size(index), length - at);
        out.emplace_back(m_chunks[index].get(), count);
        at += count;
    }
}

} // namespace fenmarlo
