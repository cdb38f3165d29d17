/*
 * Drives the command dispatcher through the HeadlessFixture helpers and checks several of its
 * behaviours. These are the exact texts of argument-decoding errors, that command names must match
 * exactly, and the thread that answers a task command. They also cover the JSON forms of answers
 * and that the dispatcher's table of names equals the keys of the page's CommandMap in
 * ui/src/ipc.ts. Tests that expect a rejection also check that document() is still nullopt, which
 * shows that nothing was written to the store.
 */
#include "headless_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

class Dispatcher : public HeadlessFixture {};

const char* const valid_flow = R"({"name": "f", "nodes": [], "edges": []})";
const char* const valid_server = R"({"name": "s", "command": "c", "args": [], "env": {}})";

// Parses the test's own JSON literals; every literal passed here is well-formed.
JsonValue parse(std::string_view text)
{
    return json_parse_text(text).value();
}

// The keys of the page's `CommandMap`, the names its command client may call.
std::vector<std::string> page_command_names()
{
    // Reads the page source from the source tree through FENMARLO_SOURCE_DIR, so this test needs
    // the ui sources to be present.
    std::ifstream file(FENMARLO_SOURCE_DIR "/ui/src/ipc.ts");
    EXPECT_TRUE(file) << "cannot read ui/src/ipc.ts";
    std::stringstream text;
    text << file.rdbuf();
    std::string source = text.str();
    auto start = source.find("export interface CommandMap {");
    EXPECT_NE(start, std::string::npos) << "no CommandMap in ui/src/ipc.ts";
    // The block ends at the first line that starts with a closing brace; nested braces are
    // indented, so they do not end it.
    auto end = source.find("\n}", start);
    // If the interface is missing, the block is empty and no names come back; the EXPECT above has
    // already failed the test.
    std::string block = start == std::string::npos ? "" : source.substr(start, end - start);
    std::vector<std::string> names;
    // Matches any identifier at the start of a line that is followed by a colon, so a line like "
    // get_flow: {...}" yields get_flow.
    const std::regex member(R"(\n\s*([A-Za-z_][A-Za-z0-9_]*)\s*:)");
    for (auto it = std::sregex_iterator(block.begin(), block.end(), member); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

} // namespace

// Rejections come before any body runs: the store is still empty, so a body
// would have answered "Store not found", and nothing is written.
TEST_F(Dispatcher, RejectsUndecodableArgumentsWithTheirTexts)
{
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // Every text has the form "invalid args `key` for command `name`: reason". Keys are checked in
    // order and the first bad one is reported: for update_flow with flowId 3 and flow null, only
    // flowId is named. Key lookup is case-sensitive, so "flowid" counts as missing. A null
    // argument object also reports the first key as missing.
    const Case cases[] = {
        {"get_flow", "{}",
            "invalid args `flowId` for command `get_flow`: command get_flow missing required key flowId"},
        {"get_flow", R"({"flowId": null})",
            "invalid args `flowId` for command `get_flow`: invalid type: null, expected a string"},
        {"get_flow", R"({"flowId": 5})",
            "invalid args `flowId` for command `get_flow`: invalid type: integer `5`, expected a string"},
        {"get_flow", R"({"flowId": -5})",
            "invalid args `flowId` for command `get_flow`: invalid type: integer `-5`, expected a string"},
        {"get_flow", R"({"flowId": 1.5})",
            "invalid args `flowId` for command `get_flow`: invalid type: floating point `1.5`, expected a string"},
        {"get_flow", R"({"flowId": true})",
            "invalid args `flowId` for command `get_flow`: invalid type: boolean `true`, expected a string"},
        {"get_flow", R"({"flowId": ["a"]})",
            "invalid args `flowId` for command `get_flow`: invalid type: sequence, expected a string"},
        {"get_flow", R"({"flowId": {}})",
            "invalid args `flowId` for command `get_flow`: invalid type: map, expected a string"},
        {"get_flow", R"({"flowid": "x"})",
            "invalid args `flowId` for command `get_flow`: command get_flow missing required key flowId"},
        {"get_flow", "null",
            "invalid args `flowId` for command `get_flow`: command get_flow missing required key flowId"},
        {"create_flow", "{}",
            "invalid args `name` for command `create_flow`: command create_flow missing required key name"},
        {"delete_flow", R"({"flowId": 0})",
            "invalid args `flowId` for command `delete_flow`: invalid type: integer `0`, expected a string"},
        {"update_flow", "{}",
            "invalid args `flowId` for command `update_flow`: command update_flow missing required key flowId"},
        {"update_flow", R"({"flowId": 3, "flow": null})",
            "invalid args `flowId` for command `update_flow`: invalid type: integer `3`, expected a string"},
        {"update_flow", R"({"flowId": "x"})",
            "invalid args `flow` for command `update_flow`: command update_flow missing required key flow"},
        {"update_flow", R"({"flowId": "x", "flow": null})",
            "invalid args `flow` for command `update_flow`: invalid type: null, expected struct Flow"},
        {"update_flow", R"({"flowId": "x", "flow": {"name": "n", "nodes": []}})",
            "invalid args `flow` for command `update_flow`: missing field `edges`"},
        {"update_flow", R"({"flowId": "x", "flow": {"name": "n", "nodes": [{"id": "a"}], "edges": []}})",
            "invalid args `flow` for command `update_flow`: missing field `position`"},
        {"get_server", "{}",
            "invalid args `serverId` for command `get_server`: command get_server missing required key serverId"},
        {"create_server", R"({"name": null})",
            "invalid args `name` for command `create_server`: invalid type: null, expected a string"},
        {"delete_server", "{}",
            "invalid args `serverId` for command `delete_server`: command delete_server missing required key serverId"},
        {"update_server", R"({"server": {}})",
            "invalid args `serverId` for command `update_server`: command update_server missing required key serverId"},
        {"update_server", R"({"serverId": "s"})",
            "invalid args `server` for command `update_server`: command update_server missing required key server"},
        {"update_server", R"({"serverId": "s", "server": null})",
            "invalid args `server` for command `update_server`: invalid type: null, expected struct Server"},
        {"update_server", R"({"serverId": "s", "server": {"name": "n"}})",
            "invalid args `server` for command `update_server`: missing field `command`"},
        {"get_run", "{}", "invalid args `runId` for command `get_run`: command get_run missing required key runId"},
        {"get_latest_run", R"({"flowId": null})",
            "invalid args `flowId` for command `get_latest_run`: invalid type: null, expected a string"},
        {"delete_run", R"({"runId": 1})",
            "invalid args `runId` for command `delete_run`: invalid type: integer `1`, expected a string"},
        {"create_run_from_node", R"({"nodeid": "n"})",
            "invalid args `nodeId` for command `create_run_from_node`: command create_run_from_node missing required "
            "key nodeId"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_error(app, c.command, parse(c.args)), c.error) << c.command << " " << c.args;
    // The store was never created, so a body that had run would have answered "Store not found"
    // and not the decoding error.
    EXPECT_EQ(document(), std::nullopt);
}

TEST_F(Dispatcher, RejectsABytesPayloadForEveryArgument)
{
    struct Case {
        const char* command;
        const char* error;
    };
    // A bytes payload is refused for the first key a command reads, even when the bytes would
    // parse as JSON that holds that key.
    const Case cases[] = {
        {"get_flow",
            "invalid args `flowId` for command `get_flow`: command get_flow expected a value for key flowId but the "
            "IPC call used a bytes payload"},
        {"update_flow",
            "invalid args `flowId` for command `update_flow`: command update_flow expected a value for key flowId but "
            "the IPC call used a bytes payload"},
        {"update_server",
            "invalid args `serverId` for command `update_server`: command update_server expected a value for key "
            "serverId but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_error(app, c.command, BytesPayload{"{\"flowId\":\"x\"}"}), c.error);
    // A command without arguments has nothing to decode.
    EXPECT_EQ(call_ok(app, "get_flow_store", BytesPayload{"x"}),
        R"({"app_version":"0.0.5","flows":{},"servers":{},"runs":{}})");
}

TEST_F(Dispatcher, MatchesNamesWholeAndByteForByte)
{
    // Names that differ only by case, surrounding space, a missing or extra letter, a hyphen,
    // emptiness or a trailing line feed.
    const char* names[] = {
        "Get_flow", "get_flow ", " get_flow", "get_flo", "get_flows", "GET_FLOW_STORE", "get-flow", "", "get_flow\n"};
    for (const char* name : names) {
        bool replied = false;
        // For an unknown name, dispatch_command returns false and must never call reply.
        bool handled = dispatch_command(CommandCall{
            .name = name,
            .args = parse(R"({"flowId": "x"})"),
            .app = app,
            .reply = [&](Result<std::string>) { replied = true; },
        });
        EXPECT_FALSE(handled) << '"' << name << '"';
        EXPECT_FALSE(replied) << '"' << name << '"';
    }
    // The unknown name is quoted as given, so its trailing space shows up as a double space before
    // "not found".
    EXPECT_EQ(call_error(app, "get_flow "), "Command get_flow  not found");
    EXPECT_EQ(command_not_found_text("Get_flow"), "Command Get_flow not found");
    // Lets any task the calls may have queued finish before the store is checked.
    app->runtime().wait_idle();
    EXPECT_EQ(document(), std::nullopt);
}

TEST_F(Dispatcher, TaskCommandsAreAnsweredOnTheRuntime)
{
    make_default_document();
    // The reply records the thread it ran on, so the test can compare it with the calling thread.
    std::promise<std::thread::id> answered_on;
    auto future = answered_on.get_future();
    bool handled = dispatch_command(CommandCall{
        .name = "get_flow_store",
        .args = JsonValue::object(),
        .app = app,
        .reply = [&](Result<std::string>) { answered_on.set_value(std::this_thread::get_id()); },
    });
    EXPECT_TRUE(handled);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The answer came from a thread other than the one that called dispatch_command.
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST_F(Dispatcher, IgnoresKeysACommandDoesNotRead)
{
    make_default_document();
    // create_flow reads only name; appHandle, a null flowId and extra are all ignored. 38
    // characters is a 36-character UUID plus its two quotes.
    auto id = call_ok(app, "create_flow", parse(R"({"name": "a", "appHandle": 5, "flowId": null, "extra": [1]})"));
    EXPECT_EQ(id.size(), 38u);
    // An empty flowId decodes as a string and reaches the body, which answers "Flow not found".
    EXPECT_EQ(call_error(app, "get_flow", parse(R"({"flowId": "", "appHandle": "x"})")), "Flow not found");
    EXPECT_EQ(
        call_ok(app, "get_flow_store", parse(R"({"anything": "goes"})")).substr(0, 23), R"({"app_version":"0.0.5",)");
}

TEST_F(Dispatcher, AnswerForms)
{
    make_default_document();
    // A new id: a JSON string holding a lower-case version-4 UUID.
    for (const char* command : {"create_flow", "create_server"}) {
        std::string answer = call_ok(app, command, parse(R"({"name": "n"})"));
        ASSERT_EQ(answer.size(), 38u) << answer;
        EXPECT_EQ(answer.front(), '"');
        EXPECT_EQ(answer.back(), '"');
        std::string id = answer.substr(1, 36);
        for (std::size_t i = 0; i < id.size(); ++i) {
            // Positions 8, 13, 18 and 23 hold the hyphens of the 8-4-4-4-12 layout.
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(id[i], '-') << id;
            else
                EXPECT_TRUE(std::isdigit(id[i]) || (id[i] >= 'a' && id[i] <= 'f')) << id;
        }
        // Index 14 is the version digit, which must be 4.
        EXPECT_EQ(id[14], '4') << id;
        // Index 19 holds the variant, which must be one of 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
    // No value: null.
    EXPECT_EQ(call_ok(app, "update_flow", parse(R"({"flowId": "f", "flow": {"name": "x", "nodes": [], "edges": []}})")),
        "null");
    EXPECT_EQ(call_ok(app, "delete_flow", parse(R"({"flowId": "f"})")), "null");
    EXPECT_EQ(call_ok(app, "update_server", parse(R"({"serverId": "s", "server": )" + std::string(valid_server) + "}")),
        "null");
    EXPECT_EQ(call_ok(app, "delete_server", parse(R"({"serverId": "s"})")), "null");
    // No run has the id "r", and the delete still answers null.
    EXPECT_EQ(call_ok(app, "delete_run", parse(R"({"runId": "r"})")), "null");
    // A record: its reply form, fields in declaration order.
    call_ok(app, "update_flow", parse(R"({"flowId": "f", "flow": )" + std::string(valid_flow) + "}"));
    EXPECT_EQ(call_ok(app, "get_flow", parse(R"({"flowId": "f"})")), R"({"name":"f","nodes":[],"edges":[]})");
    call_ok(app, "update_flow", parse(R"({"flowId": "t", "flow": {"name": "t", "edges": [],
        "nodes": [{"id": "trigger", "position": {"x": 0, "y": 0}, "type": "manualTriggerNode", "data": {}}]}})"));
    // The answer is the new run's id as a quoted JSON string, hence 38 characters again.
    std::string run_id = call_ok(app, "create_run_from_node", parse(R"({"nodeId": "trigger"})"));
    ASSERT_EQ(run_id.size(), 38u) << run_id;
    // Parsing the quoted answer turns it back into a JSON string value to pass as runId.
    std::string run = call_ok(app, "get_run", JsonValue{{"runId", parse(run_id)}});
    // The prefix stops at the opening quote of created_at because the time itself differs on each
    // run.
    std::string prefix = R"({"id":)" + run_id + R"(,"flow_id":"t","created_at":")";
    EXPECT_EQ(run.substr(0, prefix.size()), prefix);
    // Waits until the runtime is idle before the test ends.
    app->runtime().wait_idle();
}

// The page calls commands by the names of its command map; the dispatcher knows
// them by its table. A name in only one of the two is a command that fails on
// every call or one the page cannot reach.
TEST(DispatcherTable, HoldsTheNamesOfThePagesCommandMap)
{
    std::vector<std::string> table;
    for (std::string_view name : command_names())
        table.emplace_back(name);
    std::vector<std::string> page = page_command_names();
    // The table holds 14 names, so a name added on only one side changes the count.
    EXPECT_EQ(table.size(), 14u);
    // Sorting both lists makes the comparison ignore order while still catching a duplicate on
    // either side.
    std::sort(table.begin(), table.end());
    std::sort(page.begin(), page.end());
    EXPECT_EQ(page, table);
}
