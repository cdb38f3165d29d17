#pragma once

// Text that only grows and whose bytes never move once written, so that a reader
// on another thread can read a prefix in place while the writer goes on
// appending after it.
//
// Why a reader needs no lock (an argument, not a sanitizer's finding):
// - The bytes live in chunks of fixed places: chunk i holds first_chunk << i
//   bytes and is allocated once, when the first byte reaches it; nothing is ever
//   reallocated, moved or written twice.
// - A reader reads the first `length` bytes only, with `length` a size() the
//   writer had reached before handing the length to the reader through something
//   that orders the two threads (the event hub's mutex, a queue). Everything the
//   writer did before the hand-over, writing those bytes and storing the pointers
//   of their chunks included, happens before the reading.
// - After the hand-over the writer writes only bytes at or past `length`, and
//   chunk pointers only of chunks that begin at or past `length`. The reader
//   touches neither: it reads the bytes before `length` and the pointers of the
//   chunks that begin before it. The two threads never access the same memory
//   location with one of them writing, so there is no data race.
// - m_size is the writer's own; a reader never reads it.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace fenmarlo {

class AppendOnlyText {
public:
    AppendOnlyText() = default;
    AppendOnlyText(const AppendOnlyText&) = delete;
    AppendOnlyText& operator=(const AppendOnlyText&) = delete;

    // Writer only.
    void append(std::string_view bytes);
    std::size_t size() const { return m_size; }

    // Any thread: the first `length` bytes as runs of memory, under the hand-over
    // rule above.
    void append_pieces(std::size_t length, std::vector<std::string_view>& out) const;

private:
    static constexpr std::size_t first_chunk = 4096;
    // Room for far more than memory holds: the last chunk alone is 2^59 bytes.
    static constexpr std::size_t chunk_count = 48;

    static std::size_t chunk_size(std::size_t index) { return first_chunk << index; }
    static std::size_t chunk_start(std::size_t index) { return first_chunk * ((std::size_t{1} << index) - 1); }
    static std::size_t chunk_of(std::size_t offset);

    std::array<std::unique_ptr<char[]>, chunk_count> m_chunks;
    std::size_t m_size = 0;
};

} // namespace fenmarlo
