// Texts cut into parts for the page, and answers kept until the page has taken
// their parts.

#include <gtest/gtest.h>

#include "page_text_parts.h"

namespace fenmarlo::shell {
namespace {

// A do-while, so an empty text still gives one empty part, the count that page_text_part_count is
// checked against.
std::vector<std::string> cut(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    do {
        std::size_t end = page_text_part_end(text, at);
        parts.emplace_back(text.substr(at, end - at));
        at = end;
    } while (at < text.size());
    return parts;
}

// A character of `bytes` bytes that starts `before` bytes before the end of the
// first part.
std::string straddling(std::size_t bytes, std::size_t before)
{
    // Indexed by the character's length in UTF-8 bytes.
    static const char* characters[] = {"", "a", "\u00e9", "\u20ac", "\U0001F600"};
    // For example, straddling(3, 1) puts a three-byte character one byte before the end of the
    // first part. The part must stop before it, at page_text_part_size - 1. straddling(4, 4) ends
    // the character exactly at the end, so the first part is full.
    return std::string(page_text_part_size - before, 'x') + characters[bytes] + "tail";
}

TEST(PageTextParts, PartsEndOnCharactersAndPutTogetherGiveTheText)
{
    struct Case {
        const char* name;
        std::string text;
        std::size_t first_part;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"one part", "short", 5},
        {"exactly one part", std::string(page_text_part_size, 'x'), page_text_part_size},
        {"one byte more", std::string(page_text_part_size + 1, 'x'), page_text_part_size},
        {"two bytes across the end", straddling(2, 1), page_text_part_size - 1},
        {"three bytes, one before the end", straddling(3, 1), page_text_part_size - 1},
        {"three bytes, two before the end", straddling(3, 2), page_text_part_size - 2},
        {"four bytes, three before the end", straddling(4, 3), page_text_part_size - 3},
        {"four bytes ending at the end", straddling(4, 4), page_text_part_size},
    };
    for (const auto& c : cases) {
        auto parts = cut(c.text);
        EXPECT_EQ(parts.front().size(), c.first_part) << c.name;
        EXPECT_EQ(static_cast<int>(parts.size()), page_text_part_count(c.text)) << c.name;
        std::string joined;
        for (const auto& part : parts)
            joined += part;
        EXPECT_EQ(joined, c.text) << c.name;
    }
}

TEST(PageTextParts, AKeptAnswerIsTakenOncePartByPartInOrder)
{
    AnswerParts answers;
    // Two full parts plus "end" make three parts.
    const std::string text = std::string(page_text_part_size * 2, 'x') + "end";
    auto first = answers.keep(text);
    auto second = answers.keep("another");
    EXPECT_NE(first.id, second.id);
    // Asserted, since the loop below takes exactly first.parts parts.
    ASSERT_EQ(first.parts, 3);
    EXPECT_EQ(second.parts, 1);

    // Parts are taken in order from 0. A part out of order, or an unknown id, gives nothing and
    // leaves the answer in place, as the loop then shows.
    EXPECT_FALSE(answers.take(first.id, 1)) << "not the next part";
    EXPECT_FALSE(answers.take(first.id + 100, 0)) << "no such answer";
    std::string taken;
    for (int index = 0; index < first.parts; ++index) {
        auto part = answers.take(first.id, index);
        ASSERT_TRUE(part) << index;
        taken += *part;
    }
    EXPECT_EQ(taken, text);
    EXPECT_FALSE(answers.take(first.id, 0)) << "taken whole, it is gone";

    answers.clear();
    EXPECT_FALSE(answers.take(second.id, 0));
}

} // namespace
} // namespace fenmarlo::shell
