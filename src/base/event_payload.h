#pragma once

// The payload of an event on its way to the page. A small payload is a text of
// its own; a large one that grows (the whole run after each value) can be a
// source whose bytes are put together only when someone reads them, so an event
// that is replaced before the page takes it costs nothing but its handle.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fenmarlo {

// Bytes read later, possibly on another thread than the one that made the
// source. Contract for implementers: the bytes a source gives never change, and
// reading them is safe from any thread once the source has been handed over (the
// hand-over itself must order the source's making before the reading, as a
// mutex or a queue does).
class PayloadSource {
public:
    virtual ~PayloadSource() = default;
    virtual std::size_t size() const = 0;
    // Appends the bytes, in order, as runs of memory that stay valid while the
    // source lives.
    virtual void append_pieces(std::vector<std::string_view>& out) const = 0;
};

class EventPayload {
public:
    // A text of its own, for callers whose payload is small.
    EventPayload(std::string text) : m_payload(std::move(text)) {}
    EventPayload(std::string_view text) : m_payload(std::string(text)) {}
    EventPayload(const char* text) : m_payload(std::string(text)) {}
    explicit EventPayload(std::shared_ptr<const PayloadSource> source) : m_payload(std::move(source)) {}

    std::size_t size() const;
    // The bytes in order, without copying them.
    std::vector<std::string_view> pieces() const;
    // Copies the size() bytes into `out`.
    void copy_to(char* out) const;
    // The bytes as one text (a copy).
    std::string text() const;

private:
    std::variant<std::string, std::shared_ptr<const PayloadSource>> m_payload;
};

} // namespace fenmarlo
