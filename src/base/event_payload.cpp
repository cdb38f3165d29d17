/*
 * Reads an EventPayload's bytes from whichever form it holds: its own text, or a PayloadSource
 * whose pieces are gathered only when asked for. text() sizes one string from size() and copies
 * the pieces straight into it, so a source payload is joined with a single allocation.
 */
#include "base/event_payload.h"

#include <cstring>

namespace fenmarlo {

std::size_t EventPayload::size() const
{
    if (const auto* text = std::get_if<std::string>(&m_payload))
        return text->size();
    return std::get<1>(m_payload)->size();
}

std::vector<std::string_view> EventPayload::pieces() const
{
    std::vector<std::string_view> pieces;
    if (const auto* text = std::get_if<std::string>(&m_payload))
        pieces.emplace_back(*text);
    else
        std::get<1>(m_payload)->append_pieces(pieces);
    return pieces;
}

void EventPayload::copy_to(char* out) const
{
    for (std::string_view piece : pieces()) {
        // memcpy of an empty piece may get a null pointer, which it must not.
        if (piece.empty())
            continue;
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    }
}

std::string EventPayload::text() const
{
    if (const auto* text = std::get_if<std::string>(&m_payload))
        return *text;
    // For pieces of 2, 0 and 5 bytes, size() is 7, and copy_to fills those 7 bytes in order,
    // skipping the empty piece.
    std::string built(size(), '\0');
    copy_to(built.data());
    return built;
}

} // namespace fenmarlo
