#pragma once

// Texts too large to hand the page in one piece: event payloads and command
// answers of megabytes. What the web view does with one text it passes between
// this process and the page's costs more than the text's size (tens of
// milliseconds for a few megabytes, several times that on a busy machine), all
// of it on the main loop; in parts of a bounded size, each in a turn of its own,
// the loop is never held for long.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fenmarlo::shell {

inline constexpr std::size_t page_text_part_size = 256 * 1024;

// Where the part of `text` that starts at `from` ends: at most a part's size on,
// and never inside a UTF-8 sequence (each part is a text of its own).
std::size_t page_text_part_end(std::string_view text, std::size_t from);

// The number of parts page_text_part_end cuts `text` into (one for an empty text).
int page_text_part_count(std::string_view text);

// Command answers larger than one part, kept until the page has taken them part
// by part, in order. Main thread only.
class AnswerParts {
public:
    struct Kept {
        std::uint64_t id;
        int parts;
    };
    Kept keep(std::string text);
    // Part `index` of answer `id`; taking the last part lets the answer go.
    // Nothing when there is no such answer or the part is not the next one.
    std::optional<std::string> take(std::uint64_t id, int index);
    // The page that would take them is gone.
    void clear() { m_answers.clear(); }

private:
    struct Answer {
        std::string text;
        std::size_t taken = 0;
        int next_part = 0;
    };
    std::map<std::uint64_t, Answer> m_answers;
    std::uint64_t m_next_id = 1;
};

} // namespace fenmarlo::shell
