#include "engine/run_event_text.h"

#include <gtest/gtest.h>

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
