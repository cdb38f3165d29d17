/*
 * Cuts text into parts of at most page_text_part_size bytes that end on UTF-8 boundaries. Command
 * answers are kept in a map by id and handed out one part at a time, strictly in order.
 */
#include "page_text_parts.h"

#include <algorithm>

namespace fenmarlo::shell {

std::size_t page_text_part_end(std::string_view text, std::size_t from)
{
    std::size_t end = std::min(text.size(), from + page_text_part_size);
    // Steps back over continuation bytes (10xxxxxx) so a cut lands before a sequence's first byte.
    // The end > from + 1 test keeps each part at least one byte, so the cutting always advances.
    while (end < text.size() && end > from + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

int page_text_part_count(std::string_view text)
{
    int count = 1;
    for (std::size_t at = page_text_part_end(text, 0); at < text.size(); at = page_text_part_end(text, at))
        ++count;
    return count;
}

AnswerParts::Kept AnswerParts::keep(std::string text)
{
    int parts = page_text_part_count(text);
    auto id = m_next_id++;
    m_answers.emplace(id, Answer{.text = std::move(text)});
    return {id, parts};
}

std::optional<std::string> AnswerParts::take(std::uint64_t id, int index)
{
    auto found = m_answers.find(id);
    // A repeated or skipped index does not match next_part and gets nothing, leaving the answer
    // unchanged.
    if (found == m_answers.end() || found->second.next_part != index)
        return std::nullopt;
    auto& answer = found->second;
    std::size_t end = page_text_part_end(answer.text, answer.taken);
    std::string part = answer.text.substr(answer.taken, end - answer.taken);
    answer.taken = end;
    ++answer.next_part;
    if (end == answer.text.size())
        m_answers.erase(found);
    return part;
}

} // namespace fenmarlo::shell
