#include "driver_process.h"
#include "records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

std::string call_line(const JsonValue& id, const std::string& cmd, const JsonValue& args)
{
    return json_compact_text({{"id", id}, {"cmd", cmd}, {"args", args}});
}

const char* const trigger_flow = R"({"name": "t",
    "nodes": [{"id": "trigger", "position": {"x": 0, "y": 0}, "type": "manualTriggerNode", "data": {}},
              {"id": "show", "position": {"x": 0, "y": 0}, "type": "displayNode", "data": {}}],
    "edges": [{"id": "e", "source": "trigger", "source_handle": "output", "target": "show", "target_handle": "input"}]})";

FlowStore stored_document(const TempDir& dir)
{
    auto file = json_parse_text(read_file(dir / "store.json"));
    EXPECT_TRUE(file.ok());
    return FlowStore::from_json_value(std::move(file.value().at("flow-store"))).value();
}

} // namespace

TEST(Driver, AnswersEachCallAndSavesTheStoreBeforeItEnds)
{
    TempDir dir;
    auto run = run_driver(dir.path(), {
                                          R"({"id": 1, "cmd": "get_flow_store"})",
                                          R"({"sync": true})",
                                          R"({"id": "two", "cmd": "update_flow", "args": {"flowId": "f", "flow": {"name": "n", "nodes": [], "edges": []}}})",
                                          R"({"sync": true})",
                                          R"({"id": [3], "cmd": "get_flow", "args": {"flowId": "f"}})",
                                          R"({"sync": true})",
                                          R"({"id": null, "cmd": "get_flow"})",
                                          R"({"sync": true})",
                                          R"({"id": {"n": 5}, "cmd": "Get_flow", "args": {"flowId": "f"}})",
                                          "",
                                          R"({"cmd": "delete_flow", "args": {"flowId": "none"}})",
                                      },
                          {"--save-delay", "3600000"});
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<std::string> expected = {
        R"({"id":1,"ok":{"app_version":"0.0.5","flows":{},"servers":{},"runs":{}}})",
        R"({"id":"two","ok":null})",
        R"({"id":[3],"ok":{"name":"n","nodes":[],"edges":[]}})",
        R"({"id":null,"err":"invalid args `flowId` for command `get_flow`: command get_flow missing required key flowId"})",
        R"({"id":{"n":5},"err":"Command Get_flow not found"})",
        R"({"id":null,"ok":null})",
    };
    EXPECT_EQ(run.texts, expected);
    // Saved at the end: a change waits an hour before it is saved on its own.
    EXPECT_EQ(stored_document(dir).flows.size(), 1u);
}

TEST(Driver, SyncWaitsForEveryEarlierAnswer)
{
    TempDir dir;
    std::vector<std::string> input = {R"({"id": "init", "cmd": "get_flow_store"})", R"({"sync": true})"};
    for (int i = 0; i < 30; ++i)
        input.push_back(call_line(i, "create_flow", {{"name", "flow " + std::to_string(i)}}));
    input.push_back(R"({"sync": true})");
    input.push_back(R"({"id": "all", "cmd": "get_flow_store"})");
    auto run = run_driver(dir.path(), input);
    ASSERT_EQ(run.lines.size(), 32u);
    EXPECT_EQ(run.lines.back()["id"], "all");
    EXPECT_EQ(run.lines.back()["ok"]["flows"].size(), 30u);
}

TEST(Driver, WritesRunEventsAndWaitsForExecutions)
{
    TempDir dir;
    auto run = run_driver(dir.path(), {
                                          R"({"id": 0, "cmd": "get_flow_store"})",
                                          R"({"sync": true})",
                                          call_line(1, "update_flow", {{"flowId", "t"}, {"flow", json_parse_text(trigger_flow).value()}}),
                                          R"({"sync": true})",
                                          R"({"id": 2, "cmd": "create_run_from_node", "args": {"nodeId": "trigger"}})",
                                          R"({"sync": true})",
                                          R"({"id": 3, "cmd": "get_latest_run", "args": {"flowId": "t"}})",
                                      });
    ASSERT_EQ(run.exit_status, 0);
    auto answer_of = [&](int id) {
        auto it = std::find_if(run.lines.begin(), run.lines.end(), [&](const JsonValue& line) { return line.contains("id") && line["id"] == id; });
        EXPECT_NE(it, run.lines.end()) << id;
        return it == run.lines.end() ? JsonValue() : *it;
    };
    std::string run_id = answer_of(2)["ok"].get<std::string>();
    std::vector<JsonValue> events;
    for (const auto& line : run.lines)
        if (line.contains("event"))
            events.push_back(line);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "run-state-changed");
    EXPECT_EQ(events[0]["payload"]["id"], run_id);
    EXPECT_EQ(events[0]["payload"]["edge_values"].size(), 1u);
    // After the sync the execution has ended and stored the completed run.
    EXPECT_EQ(answer_of(3)["ok"], events[0]["payload"]);
}

TEST(Driver, ConcurrentChangesAreAllKept)
{
    TempDir dir;
    std::vector<std::string> input = {R"({"id": "init", "cmd": "get_flow_store"})", R"({"sync": true})"};
    constexpr int count = 60;
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        input.push_back(call_line("uf" + n, "update_flow",
                                  {{"flowId", "flow" + n}, {"flow", {{"name", n}, {"nodes", JsonValue::array()}, {"edges", JsonValue::array()}}}}));
        input.push_back(call_line("cs" + n, "create_server", {{"name", "server " + n}}));
        input.push_back(call_line("us" + n, "update_server",
                                  {{"serverId", "srv" + n}, {"server", {{"name", n}, {"command", "c"}, {"args", JsonValue::array()}, {"env", {{"K", n}}}}}}));
        input.push_back(call_line("cf" + n, "create_flow", {{"name", "created " + n}}));
    }
    auto run = run_driver(dir.path(), input);
    ASSERT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.lines.size(), 1u + 4 * count);

    std::set<std::string> created;
    for (const auto& line : run.lines) {
        ASSERT_TRUE(line.contains("ok")) << json_compact_text(line);
        std::string id = line["id"];
        if (id.starts_with("cf") || id.starts_with("cs"))
            created.insert(line["ok"].get<std::string>());
    }
    FlowStore stored = stored_document(dir);
    EXPECT_EQ(stored.flows.size(), 2u * count);
    EXPECT_EQ(stored.servers.size(), 2u * count);
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        EXPECT_EQ(stored.flows.at("flow" + n).name, n);
        EXPECT_EQ(stored.servers.at("srv" + n).env.at("K"), n);
    }
    for (const auto& id : created)
        EXPECT_TRUE(stored.flows.contains(id) || stored.servers.contains(id)) << id;
}

TEST(Driver, ListsToolsInPlaceAndCallsThemInARun)
{
    TempDir dir;
    JsonValue server{{"name", "tools"}, {"command", FENMARLO_TEST_TOOL_SERVER}, {"args", JsonValue::array()},
                     {"env", {{"TOKEN", "secret"}}}};
    JsonValue flow = json_parse_text(R"({"name": "t",
        "nodes": [{"id": "trigger", "position": {"x": 0, "y": 0}, "type": "manualTriggerNode", "data": {}},
                  {"id": "call", "position": {"x": 0, "y": 0}, "type": "mcpServerToolUseNode",
                   "data": {"serverId": "s1", "toolName": "echo",
                            "inputs": [{"name": "text", "type": "json_literal", "literalValue": "\"hi\""}]}},
                  {"id": "show", "position": {"x": 0, "y": 0}, "type": "displayNode", "data": {}}],
        "edges": [{"id": "e", "source": "trigger", "source_handle": "output", "target": "call", "target_handle": "input"},
                  {"id": "f", "source": "call", "source_handle": "output", "target": "show", "target_handle": "input"}]})")
                         .value();
    auto run = run_driver(dir.path(), {
                                          call_line(1, "update_server", {{"serverId", "s1"}, {"server", server}}),
                                          call_line(2, "update_flow", {{"flowId", "t"}, {"flow", flow}}),
                                          R"({"sync": true})",
                                          // Answered before the driver reads the next line.
                                          call_line(3, "populate_tools", {{"serverId", "s1"}}),
                                          call_line(4, "create_run_from_node", {{"nodeId", "trigger"}}),
                                      });
    ASSERT_EQ(run.exit_status, 0);
    ASSERT_GE(run.texts.size(), 4u);
    EXPECT_EQ(run.texts[2], R"({"id":3,"ok":null})");
    ASSERT_GE(run.out.size(), 2u);
    EXPECT_EQ(run.out[0], "hit! s1");
    EXPECT_EQ(run.out[1], "server: Server { name: \"tools\", command: " + diagnostic_quote(FENMARLO_TEST_TOOL_SERVER) +
                              ", args: [], env: {\"TOKEN\": \"***\"}, tools: None }");
    EXPECT_EQ(stored_document(dir).servers.at("s1").tools.value().size(), 2u);
    EXPECT_EQ(json_compact_text(stored_document(dir).runs.begin()->second.edge_values.at(1).value),
              R"([{"text":"hi","type":"text"}])");
}

TEST(Driver, RejectsMissingOptions)
{
    TempDir dir;
    // Without --replies FILE the driver does not start.
    std::string driver = FENMARLO_DRIVER;
    std::string command = driver + " --data-dir " + dir.path().string() + " </dev/null 2>/dev/null";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}
