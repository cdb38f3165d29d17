/*
 * Runs the driver as a separate process through run_driver and checks what it leaves behind: its
 * answer lines, event lines, console lines, exit status and the store file in its data directory.
 * Each input line is a command with an id, a cmd and optional args, or a {"sync": true} line. Each
 * test first sends get_flow_store and a sync, because that command is the one that creates the
 * stored document the later commands need. The helpers at the top build command lines and flows,
 * and read back the saved store.
 */
#include "driver_process.h"
#include "tools/mcp_client.h"
#include "store/records.h"
#include "commands/tool_listing.h"
#include "tool_server_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

// Builds one input line as compact JSON. The id is any JSON value, so tests can use numbers and
// strings and match each answer back to its call by that id.
std::string call_line(const JsonValue& id, const std::string& cmd, const JsonValue& args)
{
    return json_compact_text({{"id", id}, {"cmd", cmd}, {"args", args}});
}

// Trigger -> display over a single edge, so a run started at "trigger" produces exactly one edge
// value.
const char* const trigger_flow = R"({"name": "t",
    "nodes": [{"id": "trigger", "position": {"x": 0, "y": 0}, "type": "manualTriggerNode", "data": {}},
              {"id": "show", "position": {"x": 0, "y": 0}, "type": "displayNode", "data": {}}],
    "edges": [{"id": "e", "source": "trigger", "source_handle": "output", "target": "show", "target_handle": "input"}]})";

// Reads the store file the driver saved, which only happens once it has exited. It then parses the
// "flow-store" member into a record, and the caller checks the counts and values in it.
FlowStore stored_document(const TempDir& dir)
{
    // EXPECT_TRUE only records a parse failure, so the test carries on to the lookup below.
    auto file = json_parse_text(read_file(dir / "store.json"));
    EXPECT_TRUE(file.ok());
    return FlowStore::from_json_value(std::move(file.value().at("flow-store"))).value();
}

// A server record named "tools" with an empty env and no "tools" member. A test passes the program
// and its arguments that decide how this server behaves.
JsonValue tool_server(const std::string& command, const std::vector<std::string>& args)
{
    return {{"name", "tools"}, {"command", command}, {"args", args}, {"env", JsonValue::object()}};
}

// Trigger `trigger` -> the tool "echo" of `server_id` with the text "hi" -> display.
JsonValue echo_flow(const std::string& trigger, const std::string& server_id)
{
    // The ids are left empty here and filled in below. literalValue is JSON text, so the tool
    // receives the string hi.
    JsonValue flow = json_parse_text(R"({"name": "t",
        "nodes": [{"id": "", "position": {"x": 0, "y": 0}, "type": "manualTriggerNode", "data": {}},
                  {"id": "", "position": {"x": 0, "y": 0}, "type": "mcpServerToolUseNode",
                   "data": {"serverId": "", "toolName": "echo",
                            "inputs": [{"name": "text", "type": "json_literal", "literalValue": "\"hi\""}]}},
                  {"id": "", "position": {"x": 0, "y": 0}, "type": "displayNode", "data": {}}],
        "edges": [{"id": "e", "source": "", "source_handle": "output", "target": "", "target_handle": "input"},
                  {"id": "f", "source": "", "source_handle": "output", "target": "", "target_handle": "input"}]})")
                         .value();
    // Node ids are derived from `trigger`, so that several echo flows can sit in one store. For
    // example, "t0" gives "t0-call" and "t0-show". create_run_from_node is given only a node id,
    // so these ids must differ between flows.
    const std::string call = trigger + "-call", show = trigger + "-show";
    flow["nodes"][0]["id"] = trigger;
    flow["nodes"][1]["id"] = call;
    flow["nodes"][1]["data"]["serverId"] = server_id;
    flow["nodes"][2]["id"] = show;
    flow["edges"][0]["source"] = trigger;
    flow["edges"][0]["target"] = call;
    flow["edges"][1]["source"] = call;
    flow["edges"][1]["target"] = show;
    return flow;
}

} // namespace

// Ids of any JSON type come back exactly as given, and a line without an id is answered with id
// null. The empty line gets no answer at all, which is why there are six answers to seven non-sync
// lines. "Get_flow" shows that command names are matched case-sensitively. delete_flow on an id
// that does not exist still answers ok null.
TEST(Driver, AnswersEachCallAndSavesTheStoreBeforeItEnds)
{
    TempDir dir;
    auto run = run_driver(dir.path(),
        {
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
    // Compared as raw text, so both the key order and the compact form of each answer are part of
    // what is checked.
    EXPECT_EQ(run.texts, expected);
    // Saved at the end: a change waits an hour before it is saved on its own.
    EXPECT_EQ(stored_document(dir).flows.size(), 1u);
}

// The 30 create_flow calls are not separated by syncs. Only the sync before the final
// get_flow_store guarantees that it sees all of them.
TEST(Driver, SyncWaitsForEveryEarlierAnswer)
{
    TempDir dir;
    std::vector<std::string> input = {R"({"id": "init", "cmd": "get_flow_store"})", R"({"sync": true})"};
    // Ids 0..29 are numbers, and the name of each created flow is unique.
    for (int i = 0; i < 30; ++i)
        input.push_back(call_line(i, "create_flow", {{"name", "flow " + std::to_string(i)}}));
    input.push_back(R"({"sync": true})");
    input.push_back(R"({"id": "all", "cmd": "get_flow_store"})");
    auto run = run_driver(dir.path(), input);
    // 32 answers: init, 30 creates and the final listing. Sync lines produce no answer of their
    // own.
    ASSERT_EQ(run.lines.size(), 32u);
    EXPECT_EQ(run.lines.back()["id"], "all");
    EXPECT_EQ(run.lines.back()["ok"]["flows"].size(), 30u);
}

// Runs trigger_flow from its trigger node and checks the event stream against the run that was
// stored.
TEST(Driver, WritesRunEventsAndWaitsForExecutions)
{
    TempDir dir;
    auto run = run_driver(dir.path(),
        {
            R"({"id": 0, "cmd": "get_flow_store"})",
            R"({"sync": true})",
            call_line(1, "update_flow", {{"flowId", "t"}, {"flow", json_parse_text(trigger_flow).value()}}),
            R"({"sync": true})",
            R"({"id": 2, "cmd": "create_run_from_node", "args": {"nodeId": "trigger"}})",
            R"({"sync": true})",
            R"({"id": 3, "cmd": "get_latest_run", "args": {"flowId": "t"}})",
        });
    ASSERT_EQ(run.exit_status, 0);
    // Finds an answer by its id, whatever order the answers came in. If none matches, it records a
    // failure and returns an empty value.
    auto answer_of = [&](int id) {
        auto it = std::find_if(run.lines.begin(), run.lines.end(),
            [&](const JsonValue& line) { return line.contains("id") && line["id"] == id; });
        EXPECT_NE(it, run.lines.end()) << id;
        return it == run.lines.end() ? JsonValue() : *it;
    };
    // create_run_from_node answers with the new run's id as a string.
    std::string run_id = answer_of(2)["ok"].get<std::string>();
    std::vector<JsonValue> events;
    for (const auto& line : run.lines)
        if (line.contains("event"))
            events.push_back(line);
    // A one-edge run emits exactly one run-state-changed event, and that event's payload carries
    // the run's id and its single edge value.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "run-state-changed");
    EXPECT_EQ(events[0]["payload"]["id"], run_id);
    EXPECT_EQ(events[0]["payload"]["edge_values"].size(), 1u);
    // After the sync the execution has ended and stored the completed run.
    EXPECT_EQ(answer_of(3)["ok"], events[0]["payload"]);
}

// Sends 240 changes with no sync between them, so they may be handled at the same time. It then
// checks that the saved store kept every one.
TEST(Driver, ConcurrentChangesAreAllKept)
{
    TempDir dir;
    std::vector<std::string> input = {R"({"id": "init", "cmd": "get_flow_store"})", R"({"sync": true})"};
    constexpr int count = 60;
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        // Updates with fixed ids flow0..flow59 and srv0..srv59. Each stored value can then be
        // checked individually below.
        input.push_back(call_line("uf" + n, "update_flow",
            {{"flowId", "flow" + n},
                {"flow", {{"name", n}, {"nodes", JsonValue::array()}, {"edges", JsonValue::array()}}}}));
        input.push_back(call_line("cs" + n, "create_server", {{"name", "server " + n}}));
        input.push_back(call_line("us" + n, "update_server",
            {{"serverId", "srv" + n},
                {"server", {{"name", n}, {"command", "c"}, {"args", JsonValue::array()}, {"env", {{"K", n}}}}}}));
        input.push_back(call_line("cf" + n, "create_flow", {{"name", "created " + n}}));
    }
    auto run = run_driver(dir.path(), input);
    ASSERT_EQ(run.exit_status, 0);
    // 1 + 4 * 60 = 241 answers: the init and four per round.
    ASSERT_EQ(run.lines.size(), 1u + 4 * count);

    std::set<std::string> created;
    for (const auto& line : run.lines) {
        ASSERT_TRUE(line.contains("ok")) << json_compact_text(line);
        std::string id = line["id"];
        // Only the create calls answer with a new id. They are collected so the test can find each
        // one in the saved store.
        if (id.starts_with("cf") || id.starts_with("cs"))
            created.insert(line["ok"].get<std::string>());
    }
    FlowStore stored = stored_document(dir);
    // 60 updated plus 60 created flows, and the same for servers. Any lost write would lower one
    // of these counts.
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

// Registers a server running the test tool server, lists its tools in place, and runs echo_flow.
// It then checks the listing, the call's output and the stored results.
TEST(Driver, ListsToolsInPlaceAndCallsThemInARun)
{
    TempDir dir;
    JsonValue server{{"name", "tools"}, {"command", FENMARLO_TEST_TOOL_SERVER}, {"args", JsonValue::array()},
        {"env", {{"TOKEN", "secret"}}}};
    JsonValue flow = echo_flow("trigger", "s1");
    auto run = run_driver(dir.path(),
        {
            call_line(1, "update_server", {{"serverId", "s1"}, {"server", server}}),
            call_line(2, "update_flow", {{"flowId", "t"}, {"flow", flow}}),
            R"({"sync": true})",
            // Answered before the driver reads the next line.
            call_line(3, "populate_tools", {{"serverId", "s1"}}),
            call_line(4, "create_run_from_node", {{"nodeId", "trigger"}}),
        });
    ASSERT_EQ(run.exit_status, 0);
    ASSERT_GE(run.texts.size(), 4u);
    // The third answer line, because the two updates come first and the sync adds no line.
    EXPECT_EQ(run.texts[2], R"({"id":3,"ok":null})");
    ASSERT_GE(run.out.size(), 2u);
    EXPECT_EQ(run.out[0], "hit! s1");
    // The env value is printed masked as "***", while the name, command and args appear as stored.
    EXPECT_EQ(run.out[1],
        "server: Server { name: \"tools\", command: " + diagnostic_quote(FENMARLO_TEST_TOOL_SERVER) +
            ", args: [], env: {\"TOKEN\": \"***\"}, tools: None }");
    // The listing stored two tools in the server's record.
    EXPECT_EQ(stored_document(dir).servers.at("s1").tools.value().size(), 2u);
    // Edge 1 is the tool -> display edge, so it holds the content of the tool's reply.
    EXPECT_EQ(json_compact_text(stored_document(dir).runs.begin()->second.edge_values.at(1).value),
        R"([{"text":"hi","type":"text"}])");
}

// Each case pairs a misbehaving tool server with the answer expected from listing it and the
// outcome expected from running a flow that calls it.
TEST(Driver, ToolServersThatCannotAnswerFailAtOnce)
{
    TempDir dir;
    // A program without a "#!" line, which the shell runs.
    auto script = (dir / "plain-server").string();
    write_file(script, R"(read -r line
case "$line" in
*tools/list*) printf '{"id":0,"result":{"tools":[]}}\n' ;;
*) printf '{"id":0,"result":{"content":"from sh"}}\n' ;;
esac
)");
    // owner_all makes the script executable, so it can be started as a command.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Prefix of the error text for an output line that does not parse as a message. The offending
    // line follows it.
    const std::string unreadable = "Tool server sent a line that is not a JSON-RPC message: ";
    struct Case {
        std::string command;
        std::vector<std::string> args;
        std::string list_answer; // the answer to populate_tools; empty: not listed
        std::string call_outcome; // the run's failure line, or the value it displays
    };
    // Each would have waited out its time-out (5 s for the listing, 120 s for the
    // call) and ended with "Request timed out", had the reader's end gone unnoticed.
    const Case cases[] = {
        {FENMARLO_TEST_TOOL_SERVER, {"--exit-after-read"}, R"("err":"Tool server closed its output before answering")",
            "Error executing flow: Tool server closed its output before answering"},
        {FENMARLO_TEST_TOOL_SERVER, {"--log-line"},
            R"("err":")" + unreadable + R"(test tool server: handling tools/list")",
            "Error executing flow: " + unreadable + "test tool server: handling tools/call"},
        // Not listed: 64 MiB within the listing's 5 s would depend on the machine's
        // speed. The connection's own tests list it with a generous time-out.
        {FENMARLO_TEST_TOOL_SERVER, {"--flood-no-lf", (dir / "written").string()}, "",
            "Error executing flow: Tool server sent a line longer than 64 MiB"},
        {script, {}, R"("ok":null)", R"("from sh")"},
    };
    // Servers s0.., flows f0.. with triggers t0.., then one sync. After that come the listings and
    // then all the runs, none waiting for another.
    std::vector<std::string> input;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string n = std::to_string(i);
        input.push_back(call_line("s" + n, "update_server",
            {{"serverId", "s" + n}, {"server", tool_server(cases[i].command, cases[i].args)}}));
        input.push_back(
            call_line("f" + n, "update_flow", {{"flowId", "f" + n}, {"flow", echo_flow("t" + n, "s" + n)}}));
    }
    input.push_back(R"({"sync": true})");
    // Cases with an empty list_answer are skipped here.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        if (!cases[i].list_answer.empty())
            input.push_back(
                call_line("list" + std::to_string(i), "populate_tools", {{"serverId", "s" + std::to_string(i)}}));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        input.push_back(
            call_line("run" + std::to_string(i), "create_run_from_node", {{"nodeId", "t" + std::to_string(i)}}));
    // Every case is started before the driver exits. Any case that fell through to its time-out
    // would stretch this call by that long.
    auto run = run_driver(dir.path(), input);
    ASSERT_EQ(run.exit_status, 0);

    auto stored = stored_document(dir);
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        if (!c.list_answer.empty()) {
            // Rebuilds the expected answer text. For case 0 this gives {"id":"list0","err":"Tool
            // server closed its output before answering"}.
            std::string list_line = R"({"id":"list)" + std::to_string(i) + R"(",)" + c.list_answer + "}";
            EXPECT_NE(std::find(run.texts.begin(), run.texts.end(), list_line), run.texts.end()) << list_line;
        }
        // A failed run puts its error on standard error, so it is collected for the comparison
        // below rather than looked up in the store.
        if (c.call_outcome.starts_with("Error executing flow: ")) {
            failures.push_back(c.call_outcome);
            continue;
        }
        // Each run belongs to a flow f<i>, so the flow id picks out the run of that case.
        auto completed = std::find_if(stored.runs.begin(), stored.runs.end(),
            [&](const auto& entry) { return entry.second.flow_id == "f" + std::to_string(i); });
        ASSERT_NE(completed, stored.runs.end()) << c.command;
        ASSERT_EQ(completed->second.edge_values.size(), 2u) << c.command;
        EXPECT_EQ(json_compact_text(completed->second.edge_values[1].value), c.call_outcome) << c.command;
    }
    // Runs end in any order, so both lists are sorted before they are compared.
    auto errors = run.err;
    std::sort(errors.begin(), errors.end());
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(errors, failures);
}

// Each server is started through a shell, which makes it a grandchild of the driver. The test then
// checks that the driver's exit still ends both of these servers.
TEST(Driver, ServersBehindAWrapperEndWithTheirWork)
{
    TempDir dir;
    // The shell waits for its server, which ignores both the end of its input and
    // SIGTERM; one for the listing, one for the run.
    auto wrapped = [&](const std::string& pid_file) {
        // The trailing `true` keeps the shell from replacing itself with the server, so a separate
        // shell process stays between the driver and the server.
        return tool_server("sh",
            {"-c", R"("$0" "$@"; true)", FENMARLO_TEST_TOOL_SERVER, "--ignore-eof", "--ignore-term", "--pid-file",
                (dir / pid_file).string()});
    };
    auto run = run_driver(dir.path(),
        {
            call_line("s1", "update_server", {{"serverId", "s1"}, {"server", wrapped("list.pid")}}),
            call_line("s2", "update_server", {{"serverId", "s2"}, {"server", wrapped("call.pid")}}),
            call_line("f", "update_flow", {{"flowId", "f"}, {"flow", echo_flow("t", "s2")}}),
            R"({"sync": true})",
            call_line("list", "populate_tools", {{"serverId", "s1"}}),
            call_line("run", "create_run_from_node", {{"nodeId", "t"}}),
        });
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_NE(std::find(run.texts.begin(), run.texts.end(), R"({"id":"list","ok":null})"), run.texts.end());
    // Neither the listing nor the run failed.
    EXPECT_TRUE(run.err.empty());
    // The driver has exited; the servers, grandchildren of ours, went with it.
    for (const char* pid_file : {"list.pid", "call.pid"}) {
        // The server writes its pid to this file, and the test waits until the file appears.
        auto pid = fenmarlo::test::wait_for_pid_file((dir / pid_file).string());
        ASSERT_GT(pid, 0) << pid_file;
        EXPECT_TRUE(fenmarlo::test::eventually([&] { return fenmarlo::test::process_ended(pid); })) << pid_file;
    }
}

// A server that never answers makes populate_tools fail with "Request timed out" once the listing
// time-out has passed.
TEST(Driver, ListingGivesASilentServerFiveSeconds)
{
    TempDir dir;
    auto started = std::chrono::steady_clock::now();
    auto run = run_driver(dir.path(),
        {
            call_line("s", "update_server",
                {{"serverId", "s"}, {"server", tool_server(FENMARLO_TEST_TOOL_SERVER, {"--no-answer"})}}),
            R"({"sync": true})",
            call_line("list", "populate_tools", {{"serverId", "s"}}),
        });
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_NE(
        std::find(run.texts.begin(), run.texts.end(), R"({"id":"list","err":"Request timed out"})"), run.texts.end());
    // The time-out runs from the request to the answer, both inside this span; the
    // upper bound only tells 5 s from the tool call's 120 s, with room for a slow
    // machine.
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(60));
    // Ties the timing checked above to the constant the listing uses.
    EXPECT_EQ(tool_list_timeout, std::chrono::seconds(5));
}

TEST(Driver, RejectsMissingOptions)
{
    TempDir dir;
    // Without --replies FILE the driver does not start.
    std::string driver = FENMARLO_DRIVER;
    // Only --data-dir is given. Input comes from /dev/null and the error text is discarded; only
    // the exit status is checked.
    std::string command = driver + " --data-dir " + dir.path().string() + " </dev/null 2>/dev/null";
    int status = std::system(command.c_str());
    // system returns a wait status, so the exit code is decoded with WIFEXITED and WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}
