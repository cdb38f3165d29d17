// Runs through the real headless driver: the page's calls in, the answers, the run
// events and the driver's own progress and failure lines out.

#include "driver_process.h"
#include "engine_fixture.h"
#include "wait_for.h"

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
    return run_driver(dir.path(),
        {
            call_line(0, "get_flow_store", JsonValue::object()),
            R"({"sync": true})",
            call_line(1, "update_flow", {{"flowId", "flow-1"}, {"flow", json_parse_text(flow.to_json_text()).value()}}),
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

// The answer's text exactly as the driver wrote it.
std::string answer_text(const DriverRun& run, int id)
{
    const std::string head = R"({"id":)" + std::to_string(id) + R"(,"ok":)";
    for (const auto& text : run.texts)
        if (text.starts_with(head))
            return text.substr(head.size(), text.size() - head.size() - 1);
    ADD_FAILURE() << "no answer " << id;
    return {};
}

// The run's member of "runs" in the store file the driver left.
JsonValue stored_run_in_file(const TempDir& dir, const std::string& run_id)
{
    auto file = json_parse_text(read_file(dir.path() / "store.json"));
    EXPECT_TRUE(file.ok());
    if (!file.ok())
        return {};
    return file.value()["flow-store"]["runs"][run_id];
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

    // A run that did not fail has no error member: its answer is the last event's
    // text byte for byte, and its stored record the four members it always had.
    EXPECT_EQ(answer_text(run, 3), payloads.back());
    JsonValue stored = stored_run_in_file(dir, run_id.get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [key, value] : stored.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "edge_values", "flow_id", "id"}));
}

TEST(RunThroughDriver, FailedRunKeepsItsValuesAndItsError)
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
                          {"M", "mcpServerToolUseNode",
                              JsonValue::parse(R"({"serverId":"gone","toolName":"echo","inputs":[]})")}},
                {{"T", "M"}}),
            "Server gone not found"},
        {"text that needs escaping", make_flow({{"T", "we\"ird\\"}}, {}), "Unknown node type: we\"ird\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        DriverProcess driver(dir.path());
        ASSERT_TRUE(driver.send(call_line(1, "update_flow",
                                    {{"flowId", "flow-1"}, {"flow", json_parse_text(c.flow.to_json_text()).value()}}) +
            "\n" + R"({"sync": true})" + "\n" + call_line(2, "create_run_from_node", {{"nodeId", "T"}}) + "\n" +
            R"({"sync": true})"));
        std::string run_id;
        ASSERT_TRUE(wait_for([&] {
            for (const auto& line : driver.reply_lines())
                if (line.starts_with(R"({"id":2,"ok":")"))
                    run_id = json_parse_text(line).value()["ok"].get<std::string>();
            return !run_id.empty();
        }));
        ASSERT_TRUE(driver.send(call_line(3, "get_run", {{"runId", run_id}}) + "\n" +
            call_line(4, "get_latest_run", {{"flowId", "flow-1"}}) + "\n" +
            call_line(5, "get_flow_store", JsonValue::object())));
        auto run = driver.finish();
        ASSERT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, std::vector<std::string>{"Error executing flow: " + c.error});

        // The values announced before the failure are the ones kept.
        auto payloads = event_payload_texts(run);
        fenmarlo::Run announced{.id = run_id, .flow_id = "flow-1", .created_at = {}, .edge_values = {}, .error = {}};
        if (!payloads.empty()) {
            ASSERT_EQ(payloads.size(), 1u);
            announced = fenmarlo::Run::from_json_value(json_parse_text(payloads.back()).value()).value();
        }
        auto answered = fenmarlo::Run::from_json_value(json_parse_text(answer_text(run, 3)).value());
        ASSERT_TRUE(answered.ok()) << answered.error();
        EXPECT_EQ(answered->edge_values, announced.edge_values);
        EXPECT_EQ(answered->error, c.error);
        if (!payloads.empty()) {
            // The error follows the values; the rest is the announced text.
            EXPECT_EQ(answer_text(run, 3),
                payloads.back().substr(0, payloads.back().size() - 1) + R"(,"error":)" +
                    json_compact_text(JsonValue(c.error)) + "}");
        }
        EXPECT_EQ(answer_text(run, 4), answer_text(run, 3));
        EXPECT_EQ(answer_of(run, 5)["ok"]["runs"][run_id], json_parse_text(answer_text(run, 3)).value());

        JsonValue stored = stored_run_in_file(dir, run_id);
        EXPECT_EQ(stored["error"], c.error);
        EXPECT_EQ(stored["edge_values"].size(), announced.edge_values.size());

        // The failure is still announced last.
        std::vector<JsonValue> events;
        for (const auto& line : run.lines)
            if (line.contains("event"))
                events.push_back(line);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "run-failed");
        EXPECT_EQ(events.back()["payload"], (JsonValue{{"run_id", run_id}, {"flow_id", "flow-1"}, {"error", c.error}}));
    }
}
