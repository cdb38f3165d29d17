/*
 * Exercises populate_tools, which reads a server record from the application document, starts its
 * command, sends one tools/list request and stores the tools from the answer back into that
 * record. The fixture writes a document holding one server s1 whose command is the test tool
 * server, steered by its arguments, and runs populate_tools while capturing every console line, so
 * each test can compare both the answer and the exact diagnostic text. Scratch files let the
 * server record its input and its pid, so tests can check the request line and that the process
 * has ended.
 */
#include "commands/tool_listing.h"

#include <gtest/gtest.h>

#include <thread>

#include "tools/child_process.h"
#include "base/console.h"
#include "headless_fixture.h"
#include "tool_server_support.h"

using namespace fenmarlo;
using namespace fenmarlo::test;
using namespace std::chrono_literals;
using fenmarlo::testing::call_error;
using fenmarlo::testing::call_ok;

namespace {

class ToolListing : public fenmarlo::testing::HeadlessFixture {
protected:
    // A document with one server "s1" running the test tool server with `args`.
    void store_server(
        std::vector<std::string> args, JsonValue tools = nullptr, std::string command = test_tool_server())
    {
        // The record carries all five server keys; tools may be null or an array, and the
        // arguments decide how the test server answers.
        JsonValue server{
            {"name", "test"}, {"command", command}, {"args", args}, {"env", JsonValue::object()}, {"tools", tools}};
        // The document is replaced whole, so each call starts from just this one server and no
        // flows or runs.
        set_document({{"app_version", "0.0.5"}, {"flows", JsonValue::object()}, {"runs", JsonValue::object()},
            {"servers", {{"s1", server}}}});
    }

    JsonValue stored_server() { return (*document())["servers"]["s1"]; }

    // Runs populate_tools and gives its answer, with every line it printed.
    std::string populate(const std::string& server_id, std::chrono::milliseconds timeout = 60s)
    {
        lines.clear();
        // The capture lives only for this call, so lines holds just what populate_tools printed,
        // each marked out or err.
        ConsoleCapture capture([this](ConsoleStream stream, std::string_view line) {
            lines.push_back((stream == ConsoleStream::out ? "out: " : "err: ") + std::string(line));
        });
        auto answer = populate_tools(server_id, *app, timeout);
        // Success shows as "null" so one string comparison covers both outcomes.
        return answer.ok() ? "null" : "error: " + answer.error();
    }

    std::vector<std::string> lines;
};

} // namespace

TEST_F(ToolListing, ListsAndStoresTheTools)
{
    ScratchDir scratch;
    auto record = scratch.file("stdin");
    // The result has an extra top-level key and an extra tool key, which the stored list drops;
    // the second tool has a null inputSchema and no description.
    std::string result =
        R"({"more":true,"tools":[{"name":"t","description":"d","inputSchema":{"type":"object"},"extra":1},{"inputSchema":null,"name":"u"}]})";
    // An old stored tool list, so the server line shows the tools that were there before this
    // listing.
    store_server({"--result", result, "--record", record, "--pid-file", scratch.file("pid")},
        JsonValue::parse(R"([{"name":"old","inputSchema":{}}])"));
    EXPECT_EQ(populate("s1"), "null");

    // The lines come in a fixed order: the hit line, the server record with its previous tools,
    // the raw response, the tools value found in it, then the parsed tools with a missing
    // description shown as None.
    std::vector<std::string> expected = {
        "out: hit! s1",
        "out: server: Server { name: \"test\", command: " + diagnostic_quote(test_tool_server()) +
            ", args: [\"--result\", " + diagnostic_quote(result) + ", \"--record\", " + diagnostic_quote(record) +
            ", \"--pid-file\", " + diagnostic_quote(scratch.file("pid")) +
            "], env: {}, tools: Some([Tool { name: \"old\", description: None, input_schema: Object {} }]) }",
        R"(out: Raw response: Object {"more": Bool(true), "tools": Array [Object {"description": String("d"), "extra": Number(1), "inputSchema": Object {"type": String("object")}, "name": String("t")}, Object {"inputSchema": Null, "name": String("u")}]})",
        R"(out: Found tools in response: Array [Object {"description": String("d"), "extra": Number(1), "inputSchema": Object {"type": String("object")}, "name": String("t")}, Object {"inputSchema": Null, "name": String("u")}])",
        R"(out: Successfully parsed tools: [Tool { name: "t", description: Some("d"), input_schema: Object {"type": String("object")} }, Tool { name: "u", description: None, input_schema: Null }])",
    };
    EXPECT_EQ(lines, expected);

    // Only the three members of each tool are kept; no description is null.
    EXPECT_EQ(json_compact_text(stored_server()["tools"]),
        R"([{"description":"d","inputSchema":{"type":"object"},"name":"t"},{"description":null,"inputSchema":null,"name":"u"}])");
    // Once the answer is in, the server process must end and be collected, and its recorded input
    // holds exactly one request, with id 0.
    auto pid = wait_for_pid_file(scratch.file("pid"));
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_EQ(read_file(record), "{\"id\":0,\"method\":\"tools/list\",\"jsonrpc\":\"2.0\"}\n");
}

TEST_F(ToolListing, EnvValuesAreMaskedInTheServerLine)
{
    JsonValue server{{"name", "keys"}, {"command", test_tool_server()}, {"args", JsonValue::array()},
        {"env", {{"API_KEY", "sk-very-secret"}}}, {"tools", nullptr}};
    set_document({{"app_version", "0.0.5"}, {"flows", JsonValue::object()}, {"runs", JsonValue::object()},
        {"servers", {{"s1", server}}}});
    EXPECT_EQ(populate("s1"), "null");
    ASSERT_GE(lines.size(), 2u);
    // lines[1] is the server line: the env key stays and its value shows as ***.
    EXPECT_EQ(lines[1],
        "out: server: Server { name: \"keys\", command: " + diagnostic_quote(test_tool_server()) +
            ", args: [], env: {\"API_KEY\": \"***\"}, tools: None }");
    for (const auto& line : lines)
        EXPECT_EQ(line.find("sk-very-secret"), std::string::npos) << line;
    // The server itself still gets the real value; the default tools are stored.
    EXPECT_EQ(stored_server()["tools"].size(), 2u);
    EXPECT_EQ(stored_server()["env"]["API_KEY"], "sk-very-secret");
}

TEST_F(ToolListing, Failures)
{
    // Each case gives the server arguments, the expected error text and the lines printed after
    // the two that every attempt prints.
    struct Case {
        std::vector<std::string> args;
        std::string answer;
        std::vector<std::string> lines_after_server; // besides "hit! s1" and the server line
    };
    // The cases differ in where they fail: a result without a tools member, a tools value that
    // does not parse as a list of tools, an error answer, a null result, no answer at all, and a
    // server that exits after reading.
    const Case cases[] = {
        {{"--result", "{}"}, "No tools found in response",
            {"out: Raw response: Object {}", "out: No tools found in response"}},
        {{"--result", "[1]"}, "No tools found in response",
            {"out: Raw response: Array [Number(1)]", "out: No tools found in response"}},
        {{"--result", R"({"tools":null})"}, "Failed to parse tools: invalid type: null, expected a sequence",
            {R"(out: Raw response: Object {"tools": Null})", "out: Found tools in response: Null",
                "out: Failed to parse tools: invalid type: null, expected a sequence"}},
        {{"--result", R"({"tools":[{"name":"x"}]})"}, "Failed to parse tools: missing field `inputSchema`",
            {R"(out: Raw response: Object {"tools": Array [Object {"name": String("x")}]})",
                R"(out: Found tools in response: Array [Object {"name": String("x")}])",
                "out: Failed to parse tools: missing field `inputSchema`"}},
        {{"--error"},
            R"(Request failed: Some(JsonRpcError { code: -32000, message: "Tool server failure", data: None }))", {}},
        {{"--result", "null"}, "Request failed: None", {}},
        {{"--no-answer"}, "Request timed out", {}},
        // Ends at once, not at the time-out.
        {{"--exit-after-read"}, "Tool server closed its output before answering", {}},
    };
    for (const auto& c : cases) {
        store_server(c.args, JsonValue::array());
        // Only the case that must time out gets a short time-out.
        auto timeout = c.answer == "Request timed out" ? 1500ms : 60s;
        EXPECT_EQ(populate("s1", timeout), "error: " + c.answer) << ::testing::PrintToString(c.args);
        // Rebuilds the args list as the server line prints it, each argument passed through
        // diagnostic_quote and joined by ", "; for {"--result", "{}"} that is the two quoted forms
        // inside brackets.
        std::string args_text = "[";
        for (std::size_t i = 0; i < c.args.size(); ++i)
            args_text += (i ? ", " : "") + diagnostic_quote(c.args[i]);
        args_text += "]";
        std::vector<std::string> expected = {"out: hit! s1",
            "out: server: Server { name: \"test\", command: " + diagnostic_quote(test_tool_server()) +
                ", args: " + args_text + ", env: {}, tools: Some([]) }"};
        expected.insert(expected.end(), c.lines_after_server.begin(), c.lines_after_server.end());
        EXPECT_EQ(lines, expected) << ::testing::PrintToString(c.args);
        // Nothing is written on failure: the earlier (empty) list stays.
        EXPECT_EQ(stored_server()["tools"], JsonValue::array()) << ::testing::PrintToString(c.args);
    }
}

TEST_F(ToolListing, FailuresBeforeAnyProcess)
{
    // Waits until child processes of earlier tests are released, so the zero count below reflects
    // this test alone.
    ASSERT_TRUE(child_wait_released(60s));
    store_server({});
    // An unknown id fails before any process starts: only the hit line is printed and no child is
    // left outstanding.
    EXPECT_EQ(populate("nope"), "error: Server not found");
    EXPECT_EQ(lines, std::vector<std::string>{"out: hit! nope"});
    EXPECT_EQ(child_outstanding_count(), 0u);

    // A server just created has an empty command.
    store_server({}, nullptr, "");
    // The empty command fails when started, with the operating system's text; only the hit and
    // server lines print and the stored tools stay null.
    EXPECT_EQ(populate("s1"), "error: No such file or directory (os error 2)");
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_TRUE(stored_server()["tools"].is_null());

    // A document without app_version cannot be read, and that read error is the answer.
    set_document(JsonValue::object());
    EXPECT_EQ(populate("s1"), "error: missing field `app_version`");
}

TEST_F(ToolListing, KeepsChangesMadeWhileTheServerAnswers)
{
    struct Case {
        const char* change;
        const char* name_after;
    };
    // While the server holds its answer, the record is renamed, or deleted; the
    // rename is kept, a deleted record comes back as it was read.
    const Case cases[] = {{"update", "renamed"}, {"delete", "test"}};
    for (const auto& c : cases) {
        ScratchDir scratch;
        // --wait-for makes the server hold its answer until the go file exists, which leaves time
        // to change the record in between.
        store_server({"--wait-for", scratch.file("go"), "--pid-file", scratch.file("pid")}, JsonValue::array());
        std::string answer;
        // populate runs on its own thread because it blocks until the server answers.
        std::thread listing([&] { answer = populate("s1"); });
        wait_for_pid_file(scratch.file("pid")); // the record has been read by now
        if (std::string(c.change) == "update") {
            JsonValue renamed = stored_server();
            renamed["name"] = "renamed";
            // tools is dropped from the update so that any tools stored afterwards can only come
            // from the listing.
            renamed.erase("tools");
            call_ok(app, "update_server", JsonValue{{"serverId", "s1"}, {"server", renamed}});
        } else {
            call_ok(app, "delete_server", JsonValue{{"serverId", "s1"}});
        }
        {
            // The braces close the stream before join, so the file is written by the time the test
            // waits for the listing.
            std::ofstream(scratch.file("go")) << "go";
        }
        listing.join();
        EXPECT_EQ(answer, "null") << c.change;
        EXPECT_EQ(stored_server()["name"], c.name_after) << c.change;
        // Either way the listing's two tools end up stored, in the renamed record or in the record
        // brought back.
        EXPECT_EQ(stored_server()["tools"].size(), 2u) << c.change;
    }
}

TEST_F(ToolListing, RunsInPlaceThroughTheDispatcher)
{
    store_server({});
    bool answered = false;
    std::string answer;
    // dispatch_command reports whether it handled the name; the result reaches the reply callback.
    bool handled = dispatch_command(CommandCall{
        .name = "populate_tools",
        .args = JsonValue{{"serverId", "s1"}},
        .app = app,
        .reply =
            [&](Result<std::string> r) {
                answered = true;
                answer = r.ok() ? r.value() : "error: " + r.error();
            },
    });
    EXPECT_TRUE(handled);
    // Answered before dispatch_command returned, on this thread.
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, "null");
    EXPECT_EQ(stored_server()["tools"].size(), 2u);

    // Without serverId the arguments are rejected with a text naming both the key and the command.
    EXPECT_EQ(call_error(app, "populate_tools", JsonValue::object()),
        "invalid args `serverId` for command `populate_tools`: command populate_tools missing required key serverId");
}
