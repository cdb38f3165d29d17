// Runs through the real headless driver: the page's calls in, the answers, the run
// events and the driver's own progress and failure lines out.

#include "driver_process.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

std::string call_line(int id, const std::string& cmd, const JsonValue& args)
{
    return json_compact_text({{"id", id}, {"cmd", cmd}, {"args", args}});
}

// Stores `flow` as "flow-1", starts a run from `start`, waits for it, then reads
// the run back with get_run and get_latest_run.
DriverRun run_through_driver(const TempDir& dir, const Flow& flow, const std::string& start)
{
    return run_driver(dir.path(), {
                                      call_line(0, "get_flow_store", JsonValue::object()),
                                      R"({"sync": true})",
                                      call_line(1, "update_flow",
                                                {{"flowId", "flow-1"}, {"flow", json_parse_text(flow.to_json_text()).value()}}),
                                      R"({"sync": true})",
                                      call_line(2, "create_run_from_node", {{"nodeId", start}}),
                                      R"({"sync": true})",
                                      call_line(3, "get_latest_run", {{"flowId", "flow-1"}}),
                                  });
}

JsonValue answer_of(const DriverRun& run, int id)
{
    auto it = std::find_if(run.lines.begin(), run.lines.end(),
                           [&](const JsonValue& line) { return line.contains("id") && line["id"] == id; });
    EXPECT_NE(it, run.lines.end()) << id;
    return it == run.lines.end() ? JsonValue() : *it;
}

std::vector<std::string> event_payload_texts(const DriverRun& run)
{
    // The driver inserts each payload as it came, so the line holds its exact text.
    std::vector<std::string> payloads;
    for (const auto& text : run.texts) {
        constexpr std::string_view head = R"({"event":"run-state-changed","payload":)";
        if (text.starts_with(head))
            payloads.push_back(text.substr(head.size(), text.size() - head.size() - 1));
    }
    return payloads;
}

} // namespace

TEST(RunThroughDriver, WorkedExample)
{
    TempDir dir;
    auto run = run_through_driver(dir, worked_example_flow(), "T");
    ASSERT_EQ(run.exit_status, 0);

    auto run_id = answer_of(run, 2)["ok"];
    ASSERT_TRUE(run_id.is_string());
    EXPECT_EQ(run.out, worked_example_lines("flow-1"));
    EXPECT_TRUE(run.err.empty());

    auto latest = answer_of(run, 3)["ok"];
    auto completed = fenmarlo::Run::from_json_value(JsonValue(latest));
    ASSERT_TRUE(completed.ok()) << latest.dump();
    EXPECT_EQ(completed->id, run_id.get<std::string>());
    ASSERT_EQ(completed->edge_values.size(), 2u);
    EXPECT_EQ(completed->edge_values[1].value, 2);

    // One event per value, each the whole run so far, in reply form.
    auto payloads = event_payload_texts(run);
    ASSERT_EQ(payloads.size(), 2u);
    for (std::size_t k = 0; k < payloads.size(); ++k) {
        fenmarlo::Run so_far = completed.value();
        so_far.edge_values.resize(k + 1);
        EXPECT_EQ(payloads[k], so_far.to_json_text()) << k;
    }
}

TEST(RunThroughDriver, FailedRunIsReportedOnStandardErrorAndStoresNothing)
{
    struct Case {
        const char* name;
        Flow flow;
        std::string error;
    };
    const Case cases[] = {
        {"value into no node", make_flow({{"T", "manualTriggerNode"}}, {{"T", "Ghost"}}), "Target node not found"},
        {"tool of a missing server",
         make_flow({{"T", "manualTriggerNode"},
                    {"M", "mcpServerToolUseNode", JsonValue::parse(R"({"serverId":"gone","toolName":"echo","inputs":[]})")}},
                   {{"T", "M"}}),
         "Server gone not found"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto run = run_through_driver(dir, c.flow, "T");
        ASSERT_EQ(run.exit_status, 0) << c.name;
        EXPECT_EQ(run.err, std::vector<std::string>{"Error executing flow: " + c.error}) << c.name;
        EXPECT_EQ(event_payload_texts(run).size(), 1u) << c.name;
        auto latest = answer_of(run, 3)["ok"];
        EXPECT_TRUE(latest["edge_values"].empty()) << latest.dump();

        // The failure is the last event, after the value that was announced.
        std::vector<JsonValue> events;
        for (const auto& line : run.lines)
            if (line.contains("event"))
                events.push_back(line);
        ASSERT_EQ(events.size(), 2u) << c.name;
        EXPECT_EQ(events[0]["event"], "run-state-changed") << c.name;
        EXPECT_EQ(events[1]["event"], "run-failed") << c.name;
        const std::string run_id = answer_of(run, 2)["ok"].get<std::string>();
        EXPECT_EQ(events[1]["payload"], (JsonValue{{"run_id", run_id}, {"flow_id", "flow-1"}, {"error", c.error}}))
            << c.name;
    }
}
