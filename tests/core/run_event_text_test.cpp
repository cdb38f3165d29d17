#include "engine/run_event_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/append_only_text.h"

using namespace fenmarlo;

namespace {

EdgeValue value_number(std::uint64_t sequence, JsonValue value)
{
    return EdgeValue{.edge_id = "e-" + std::to_string(sequence),
        .value = std::move(value),
        .timestamp = "2024-01-01T00:00:00.5+00:00",
        .sequence = sequence,
        .source_node = "a",
        .source_handle = "output",
        .target_node = "b\"quoted\"",
        .target_handle = "input"};
}

// The offset at which two texts first differ, npos when they do not: a message
// that names the byte, not two pages of text.
std::size_t first_difference(std::string_view a, std::string_view b)
{
    auto [at_a, at_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return at_a == a.end() && at_b == b.end() ? std::string::npos : static_cast<std::size_t>(at_a - a.begin());
}

std::string joined(const std::vector<std::string_view>& pieces)
{
    std::string text;
    for (auto piece : pieces)
        text += piece;
    return text;
}

} // namespace

TEST(RunEventText, MatchesTheRunsReplyTextAfterEveryAppend)
{
    struct Case {
        const char* name;
        fenmarlo::Run run;
    };
    const Case cases[] = {
        {"empty run", {.id = "r", .flow_id = "f", .created_at = "t", .edge_values = {}, .error = {}}},
        // Ids holding the list's own key text must not confuse the split.
        {"tricky ids",
            {.id = "\"edge_values\":[", .flow_id = "]}", .created_at = "\n", .edge_values = {}, .error = {}}},
        {"run with values already",
            {.id = "r",
                .flow_id = "f",
                .created_at = "t",
                .edge_values = {value_number(0, 1), value_number(1, "x")},
                .error = {}}},
    };
    for (const auto& c : cases) {
        fenmarlo::Run run = c.run;
        RunEventText text(run);
        EXPECT_EQ(text.snapshot().text(), run.to_json_text()) << c.name;
        const JsonValue values[] = {nullptr, JsonValue::parse(R"({"b":[1,2.5],"a":"\u0001"})"), JsonValue::array()};
        for (const auto& value : values) {
            run.edge_values.push_back(value_number(run.edge_values.size(), value));
            text.append(run.edge_values.back());
            EXPECT_EQ(text.snapshot().text(), run.to_json_text()) << c.name << " after " << run.edge_values.size();
        }
    }
}

// Each event's payload is the run as it stood when the event was emitted, read
// later; values that are kilobytes long carry the text over many chunk ends.
TEST(RunEventText, ASnapshotKeepsItsTextWhileTheRunGoesOn)
{
    fenmarlo::Run run{.id = "r", .flow_id = "f", .created_at = "t", .edge_values = {}, .error = {}};
    RunEventText text(run);
    std::vector<std::pair<EventPayload, std::string>> taken{{text.snapshot(), run.to_json_text()}};
    for (std::uint64_t i = 0; i < 60; ++i) {
        run.edge_values.push_back(value_number(i, std::string(97 * i, 'v')));
        text.append(run.edge_values.back());
        taken.emplace_back(text.snapshot(), run.to_json_text());
    }
    for (const auto& [payload, expected] : taken) {
        EXPECT_EQ(payload.size(), expected.size());
        EXPECT_EQ(payload.text(), expected);
    }
}

// The reader reads each snapshot on its own thread while the writer appends; the
// snapshots reach it through a queue, as events reach the page through the hub.
TEST(RunEventText, ASnapshotIsReadOnAnotherThreadWhileTheWriterAppends)
{
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::optional<std::pair<EventPayload, std::string>>> queue;
    int mismatches = 0;
    int read = 0;
    std::thread reader([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !queue.empty(); });
            auto next = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            if (!next)
                return;
            mismatches += next->first.text() != next->second;
            ++read;
        }
    });
    fenmarlo::Run run{.id = "r", .flow_id = "f", .created_at = "t", .edge_values = {}, .error = {}};
    RunEventText text(run);
    constexpr int values = 400;
    for (std::uint64_t i = 0; i < values; ++i) {
        run.edge_values.push_back(value_number(i, std::string(31 * (i % 50), 'w')));
        text.append(run.edge_values.back());
        std::lock_guard lock(mutex);
        queue.emplace_back(std::pair{text.snapshot(), run.to_json_text()});
        ready.notify_one();
    }
    {
        std::lock_guard lock(mutex);
        queue.emplace_back(std::nullopt);
        ready.notify_one();
    }
    reader.join();
    EXPECT_EQ(read, values);
    EXPECT_EQ(mismatches, 0);
}

// Prefixes that end just before, at and just after the ends of the chunks
// (4096, 12288, 28672 bytes), written in pieces that straddle them.
// Appends that end on the last byte of a chunk, on the byte before it and on the
// first byte of the next one, for the first few chunks (chunk i holds 4096 << i
// bytes): every byte lands in the chunk that holds its offset and reads back as
// written. Each case writes other bytes, so memory that a case before left
// behind never passes for a byte that was not written.
TEST(AppendOnlyText, AppendsEndingAroundEveryChunkBoundary)
{
    std::vector<std::size_t> chunk_sizes;
    std::vector<std::size_t> boundaries; // where each chunk after the first begins
    for (std::size_t size = 4096, end = 0; chunk_sizes.size() < 5; size *= 2) {
        chunk_sizes.push_back(size);
        end += size;
        boundaries.push_back(end);
    }
    boundaries.pop_back();
    char seed = 0;
    for (std::size_t boundary : boundaries) {
        for (std::size_t last_byte : {boundary - 2, boundary - 1, boundary}) {
            ++seed;
            std::string expected(boundaries.back() + 100, '\0');
            for (std::size_t i = 0; i < expected.size(); ++i)
                expected[i] = static_cast<char>('!' + (i * 7 + i / 89 + static_cast<std::size_t>(seed)) % 90);
            // Up to and with `last_byte`, then one byte, then the rest in one.
            const std::size_t ends[] = {last_byte + 1, last_byte + 2, expected.size()};
            AppendOnlyText text;
            for (std::size_t start = 0; std::size_t end : ends) {
                text.append(std::string_view(expected).substr(start, end - start));
                start = end;
            }
            ASSERT_EQ(text.size(), expected.size());
            const std::string where = "append ending at byte " + std::to_string(last_byte);
            for (std::size_t length : {last_byte, last_byte + 1, last_byte + 2, last_byte + 3, expected.size()}) {
                std::vector<std::string_view> pieces;
                text.append_pieces(length, pieces);
                EXPECT_EQ(first_difference(joined(pieces), expected.substr(0, length)), std::string::npos)
                    << where << ", prefix of " << length;
            }
            // One piece per chunk, each its chunk's whole size but the last.
            std::vector<std::string_view> pieces;
            text.append_pieces(expected.size(), pieces);
            ASSERT_EQ(pieces.size(), chunk_sizes.size()) << where;
            for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
                EXPECT_EQ(pieces[i].size(), chunk_sizes[i]) << where << ", chunk " << i;
        }
    }
}

TEST(AppendOnlyText, GivesEveryPrefixInPlace)
{
    std::string expected;
    AppendOnlyText text;
    for (std::size_t i = 0; expected.size() < 70000; ++i) {
        std::string piece(1 + (i * 389) % 5000, static_cast<char>('a' + i % 26));
        text.append(piece);
        expected += piece;
    }
    text.append("");
    ASSERT_EQ(text.size(), expected.size());
    for (std::size_t length : {0, 1, 4095, 4096, 4097, 12287, 12288, 12289, 28672, 28673, 60000}) {
        std::vector<std::string_view> pieces;
        text.append_pieces(length, pieces);
        EXPECT_EQ(joined(pieces), expected.substr(0, length)) << length;
        for (auto piece : pieces)
            EXPECT_FALSE(piece.empty()) << length;
    }
    // Written bytes stay where they are as the text grows.
    std::vector<std::string_view> before;
    text.append_pieces(text.size(), before);
    text.append(std::string(100000, 'z'));
    std::vector<std::string_view> after;
    text.append_pieces(expected.size(), after);
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].data(), after[i].data());
        EXPECT_EQ(before[i].size(), after[i].size());
    }
}
