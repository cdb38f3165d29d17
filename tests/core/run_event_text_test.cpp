#include "run_event_text.h"

#include <gtest/gtest.h>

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

} // namespace

TEST(RunEventText, MatchesTheRunsReplyTextAfterEveryAppend)
{
    struct Case {
        const char* name;
        fenmarlo::Run run;
    };
    const Case cases[] = {
        {"empty run", {.id = "r", .flow_id = "f", .created_at = "t", .edge_values = {}}},
        // Ids holding the list's own key text must not confuse the split.
        {"tricky ids", {.id = "\"edge_values\":[", .flow_id = "]}", .created_at = "\n", .edge_values = {}}},
        {"run with values already",
         {.id = "r", .flow_id = "f", .created_at = "t", .edge_values = {value_number(0, 1), value_number(1, "x")}}},
    };
    for (const auto& c : cases) {
        fenmarlo::Run run = c.run;
        RunEventText text(run);
        EXPECT_EQ(text.text(), run.to_json_text()) << c.name;
        const JsonValue values[] = {nullptr, JsonValue::parse(R"({"b":[1,2.5],"a":"\u0001"})"), JsonValue::array()};
        for (const auto& value : values) {
            run.edge_values.push_back(value_number(run.edge_values.size(), value));
            text.append(run.edge_values.back());
            EXPECT_EQ(text.text(), run.to_json_text()) << c.name << " after " << run.edge_values.size();
        }
    }
}
