/*
 * Exercises execute_tool_node, a coroutine that takes a tool-use node, the values delivered to its
 * handles and the known servers, starts the chosen server, sends one tools/call request built from
 * the node's inputs and gives back the tool's output or an error text. Helpers build a node from
 * JSON data and a server record running the test tool server, and run_node drives the coroutine to
 * its end on an event loop of its own, turning the result into compact JSON or "error: " plus the
 * text. Tests check whether a failure comes before or after a process starts, the exact request
 * line the server received, and that the server process ends.
 */
#include "engine/tool_node.h"

#include <gtest/gtest.h>

#include "tools/child_process.h"
#include "tool_server_support.h"

using namespace fenmarlo;
using namespace fenmarlo::test;
using namespace std::chrono_literals;

namespace {

// Only data varies between cases; id, position and type are fixed, and data_json must parse as
// JSON.
Node tool_node(const char* data_json)
{
    return Node{.id = "tool-1", .position = {}, .type = "mcpServerToolUseNode", .data = JsonValue::parse(data_json)};
}

Server test_server(std::vector<std::string> args)
{
    return Server{
        .name = "test", .command = test_tool_server(), .args = std::move(args), .env = {}, .tools = std::nullopt};
}

// Compact JSON text or "error: " plus the text, so each case compares a single string whatever the
// outcome.
std::string outcome(const Result<JsonValue>& r)
{
    return r.ok() ? json_compact_text(r.value()) : "error: " + r.error();
}

std::string run_node(const Node& node, const HandleValues& values,
    const std::unordered_map<std::string, Server>& servers, std::chrono::milliseconds timeout = 20s)
{
    // timeout bounds the wait for the server's answer; the 20 s default leaves only the no-answer
    // test with a shorter one.
    return outcome(run_on_own_loop(execute_tool_node(node, values, servers, timeout)));
}

} // namespace

TEST(ToolNode, FailuresBeforeAnyProcessStarts)
{
    std::unordered_map<std::string, Server> servers{{"s1", test_server({})}};
    struct Case {
        const char* data;
        const char* error;
    };
    // These fail on serverId, toolName or the server lookup: a serverId that is not a string
    // counts as missing, so does a null or absent toolName, and an empty id is looked up and named
    // as it is, leaving two spaces in the text.
    const Case cases[] = {
        {"null", "Missing serverId in node data"},
        {"{}", "Missing serverId in node data"},
        {R"({"serverId":5,"toolName":"echo","inputs":[]})", "Missing serverId in node data"},
        {R"({"serverId":"s1","inputs":[]})", "Missing toolName in node data"},
        {R"({"serverId":"s1","toolName":null,"inputs":[]})", "Missing toolName in node data"},
        {R"({"serverId":"nope","toolName":"echo","inputs":[]})", "Server nope not found"},
        {R"({"serverId":"","toolName":"echo"})", "Server  not found"},
    };
    // Servers of earlier tests may still be on their way out.
    ASSERT_TRUE(child_wait_released(60s));
    for (const auto& c : cases) {
        EXPECT_EQ(run_node(tool_node(c.data), {}, servers), std::string("error: ") + c.error) << c.data;
        // No outstanding child after a case shows nothing was started for it.
        EXPECT_EQ(child_outstanding_count(), 0u) << c.data;
    }
}

TEST(ToolNode, FailuresAfterTheProcessStartedEndTheConnection)
{
    struct Case {
        const char* data;
        HandleValues values;
        std::string error;
    };
    // These fail while reading inputs, which comes after the server has started: inputs must be an
    // array, each element needs a name and a type, take_value element N needs a value on handle
    // input-N, json_literal needs a literalValue that parses as JSON, and other types are
    // rejected. In the sixth case input-0 is given but element 1 is take_value, so the error names
    // input 1.
    const Case cases[] = {
        {R"({"serverId":"s1","toolName":"echo"})", {}, "Missing inputs in node data"},
        {R"({"serverId":"s1","toolName":"echo","inputs":{}})", {}, "Missing inputs in node data"},
        {R"({"serverId":"s1","toolName":"echo","inputs":[{"type":"take_value"}]})", {}, "Missing name for input 0"},
        {R"({"serverId":"s1","toolName":"echo","inputs":[{"name":"a","type":"json_literal","literalValue":"1"},"x"]})",
            {}, "Missing name for input 1"},
        {R"({"serverId":"s1","toolName":"echo","inputs":[{"name":"a"}]})", {}, "Missing type for input 0"},
        {R"({"serverId":"s1","toolName":"echo","inputs":[{"name":"a","type":"json_literal","literalValue":"1"},{"name":"b","type":"take_value"}]})",
            {{"input-0", 1}}, "Missing value for input 1"},
        {R"({"serverId":"s1","toolName":"echo","inputs":[{"name":"a","type":"json_literal"}]})", {},
            "Missing literalValue for input 0"},
        {R"({"serverId":"s1","toolName":"echo","inputs":[{"name":"a","type":"literal"}]})", {},
            "Unknown input type: literal"},
        {R"({"serverId":"s1","toolName":"echo","inputs":[{"name":"a","type":"take_value"},{"name":"b","type":"json_literal","literalValue":"hello"}]})",
            {{"input-0", 1}}, "Failed to parse JSON value for input 1: " + json_parse_text("hello").error()},
        {R"({"serverId":"s1","toolName":"echo","inputs":[{"name":"b","type":"json_literal","literalValue":""}]})", {},
            "Failed to parse JSON value for input 0: " + json_parse_text("").error()},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        std::unordered_map<std::string, Server> servers{{"s1", test_server({"--pid-file", dir.file("pid")})}};
        EXPECT_EQ(run_node(tool_node(c.data), c.values, servers), "error: " + c.error) << c.data;
        // The server exits once its input is closed.
        auto pid = wait_for_pid_file(dir.file("pid"));
        // The pid file shows the server had started, and its exit shows the connection was ended
        // after the failure.
        EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << c.data;
    }
}

TEST(ToolNode, StartFailureIsTheConnectionsText)
{
    // An empty command cannot be started; the answer is the operating system's text as the
    // connection reports it.
    std::unordered_map<std::string, Server> servers{
        {"s1", Server{.name = "", .command = "", .args = {}, .env = {}, .tools = {}}}};
    EXPECT_EQ(run_node(tool_node(R"({"serverId":"s1","toolName":"echo","inputs":[]})"), {}, servers),
        "error: No such file or directory (os error 2)");
}

TEST(ToolNode, RequestLineAndOutput)
{
    struct Case {
        const char* data;
        HandleValues values;
        std::vector<std::string> server_args;
        std::string request;
        std::string output;
    };
    // The request line is compact JSON; the output is the result's content member when present,
    // even if null, and otherwise the whole result. In the first case q takes 7 from input-0 and n
    // parses "5" to 5, giving arguments {"n":5,"q":7} and output [1,2].
    const Case cases[] = {
        // Values on take-value handles and literals; the arguments' keys in byte order.
        {R"({"serverId":"s1","toolName":"t","inputs":[{"name":"q","type":"take_value"},{"name":"n","type":"json_literal","literalValue":"5"}]})",
            {{"input-0", 7}}, {"--result", R"({"content":[1,2],"more":true})"},
            R"({"id":0,"method":"tools/call","params":{"arguments":{"n":5,"q":7},"name":"t"},"jsonrpc":"2.0"})",
            "[1,2]"},
        {R"({"serverId":"s1","toolName":"echo","inputs":[]})", {}, {},
            R"({"id":0,"method":"tools/call","params":{"arguments":{},"name":"echo"},"jsonrpc":"2.0"})",
            R"([{"text":"{}","type":"text"}])"},
        // A delivered string is a string argument, not text holding quote marks.
        {R"({"serverId":"s1","toolName":"echo","inputs":[{"name":"text","type":"take_value"}]})",
            {{"input-0", "say \"hi\""}}, {},
            R"({"id":0,"method":"tools/call","params":{"arguments":{"text":"say \"hi\""},"name":"echo"},"jsonrpc":"2.0"})",
            R"([{"text":"say \"hi\"","type":"text"}])"},
        // The same name twice: the later element wins.
        {R"({"serverId":"s1","toolName":"echo","inputs":[{"name":"text","type":"json_literal","literalValue":"\"first\""},{"name":"text","type":"take_value"}]})",
            {{"input-1", "second"}}, {},
            R"({"id":0,"method":"tools/call","params":{"arguments":{"text":"second"},"name":"echo"},"jsonrpc":"2.0"})",
            R"([{"text":"second","type":"text"}])"},
        // Objects inside a delivered value come out with sorted keys; the value on
        // "input" belongs to no argument.
        {R"({"serverId":"s1","toolName":"add","inputs":[{"name":"b","type":"take_value"},{"name":"a","type":"json_literal","literalValue":" 2.5 "}]})",
            {{"input", "ignored"}, {"input-0", 1}}, {},
            R"({"id":0,"method":"tools/call","params":{"arguments":{"a":2.5,"b":1},"name":"add"},"jsonrpc":"2.0"})",
            R"([{"text":"3.5","type":"text"}])"},
        // Without `content` the whole result is the output; content null is output too.
        {R"({"serverId":"s1","toolName":"x","inputs":[]})", {}, {"--result", R"({"b":1,"a":[]})"},
            R"({"id":0,"method":"tools/call","params":{"arguments":{},"name":"x"},"jsonrpc":"2.0"})",
            R"({"a":[],"b":1})"},
        {R"({"serverId":"s1","toolName":"x","inputs":[]})", {}, {"--result", R"("just text")"},
            R"({"id":0,"method":"tools/call","params":{"arguments":{},"name":"x"},"jsonrpc":"2.0"})", R"("just text")"},
        {R"({"serverId":"s1","toolName":"x","inputs":[]})", {}, {"--result", R"({"content":null,"isError":true})"},
            R"({"id":0,"method":"tools/call","params":{"arguments":{},"name":"x"},"jsonrpc":"2.0"})", "null"},
        {R"({"serverId":"s1","toolName":"x","inputs":[]})", {}, {"--error"},
            R"({"id":0,"method":"tools/call","params":{"arguments":{},"name":"x"},"jsonrpc":"2.0"})",
            R"(error: Request failed: Some(JsonRpcError { code: -32000, message: "Tool server failure", data: None }))"},
        {R"({"serverId":"s1","toolName":"x","inputs":[]})", {}, {"--result", "null"},
            R"({"id":0,"method":"tools/call","params":{"arguments":{},"name":"x"},"jsonrpc":"2.0"})",
            "error: Request failed: None"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        auto args = c.server_args;
        // --record and --pid-file are added to each case's own arguments, so every case can check
        // its request line and the process's end.
        args.insert(args.end(), {"--record", dir.file("stdin"), "--pid-file", dir.file("pid")});
        std::unordered_map<std::string, Server> servers{{"s1", test_server(args)}};
        // After the output the server must exit and be collected, and its recorded input holds
        // exactly the request followed by a newline.
        EXPECT_EQ(run_node(tool_node(c.data), c.values, servers), c.output) << c.data;
        auto pid = wait_for_pid_file(dir.file("pid"));
        ASSERT_TRUE(eventually([&] { return process_gone(pid); })) << c.data;
        EXPECT_EQ(read_file(dir.file("stdin")), c.request + "\n") << c.data;
    }
}

TEST(ToolNode, ServerThatNeverAnswersTimesOutAndIsEnded)
{
    ScratchDir dir;
    std::unordered_map<std::string, Server> servers{
        {"s1", test_server({"--no-answer", "--pid-file", dir.file("pid")})}};
    // A 1 s time-out instead of 20 s; after it the server process must still end and not be left
    // running.
    EXPECT_EQ(run_node(tool_node(R"({"serverId":"s1","toolName":"echo","inputs":[]})"), {}, servers, 1s),
        "error: Request timed out");
    auto pid = wait_for_pid_file(dir.file("pid"));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(ToolNode, EnvOfTheServerReachesTheProcess)
{
    // sh reads one request line, then answers with content set to TOOL_TOKEN from its environment,
    // so the output equals the env value only if env reached the process.
    Server server{.name = "sh",
        .command = "sh",
        .args = {"-c", R"(read -r line; printf '{"id":0,"result":{"content":"%s"}}\n' "$TOOL_TOKEN")"},
        .env = {{"TOOL_TOKEN", "t0k3n"}},
        .tools = std::nullopt};
    std::unordered_map<std::string, Server> servers{{"s1", server}};
    // The output is a quoted JSON string because the content member is a string.
    EXPECT_EQ(run_node(tool_node(R"({"serverId":"s1","toolName":"x","inputs":[]})"), {}, servers), R"("t0k3n")");
}
