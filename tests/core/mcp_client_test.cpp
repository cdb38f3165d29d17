#include "tools/mcp_client.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>

#include "tools/child_process.h"
#include "tool_server_support.h"

extern char** environ;

using namespace fenmarlo;
using namespace fenmarlo::test;
using namespace std::chrono_literals;

namespace {

// For the cases that must time out, so that they do not hold the suite up. Every
// case that expects an answer waits far longer: a loaded machine may take seconds
// to start a process, and a minute to read a flood of lines under the sanitizers.
constexpr auto short_timeout = 1500ms;
constexpr auto answer_timeout = 300s;

struct Ask {
    std::string command = test_tool_server();
    std::vector<std::string> args = {};
    std::unordered_map<std::string, std::string> env = {};
    std::string method = "tools/list";
    std::optional<JsonValue> params = std::nullopt;
    std::chrono::milliseconds timeout = answer_timeout;
    // Where to put the reader's largest line buffer, read before the end.
    std::size_t* buffer_peak = nullptr;
};

// Open, start the reader, one request, end: what both callers do.
asio::awaitable<Result<JsonValue>> ask_async(Ask ask)
{
    auto executor = co_await asio::this_coro::executor;
    auto connection = CO_TRY(mcp_client_open(executor, ask.command, ask.args, ask.env));
    asio::co_spawn(executor, mcp_client_listen(connection), asio::detached);
    auto result = co_await mcp_client_request(connection, ask.method, ask.params, ask.timeout);
    if (ask.buffer_peak)
        *ask.buffer_peak = connection.reader_buffer_peak();
    connection.end();
    co_return result;
}

Result<JsonValue> ask(Ask a)
{
    return run_on_own_loop(ask_async(std::move(a)));
}

std::string outcome(const Result<JsonValue>& r)
{
    return r.ok() ? json_compact_text(r.value()) : "error: " + r.error();
}

const char* const listed_tools =
    R"({"tools":[{"description":"Answers with the text it was given.","inputSchema":{"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"},"name":"echo"},)"
    R"({"description":"Adds two numbers.","inputSchema":{"properties":{"a":{"type":"number"},"b":{"type":"number"}},"required":["a","b"],"type":"object"},"name":"add"}]})";

} // namespace

TEST(ToolServerConnection, ServerBehaviours)
{
    struct Case {
        std::vector<std::string> args;
        std::string outcome;
    };
    const Case cases[] = {
        {{}, listed_tools},
        {{"--crlf"}, listed_tools},
        {{"--notify"}, listed_tools},
        {{"--ping"}, listed_tools},
        // The reply for id 5 is dropped; the one for our id still arrives.
        {{"--unknown-id"}, listed_tools},
        {{"--reply-line", R"({"jsonrpc":"2.0","id":0,"result":{"b":1,"a":2}})"}, R"({"a":2,"b":1})"},
        {{"--reply-line", R"({"result":{"x":1}})"}, R"({"x":1})"},
        {{"--reply-line", R"({"id":0,"result":"r","error":{"code":1}})"}, R"("r")"},
        {{"--error"},
            R"(error: Request failed: Some(JsonRpcError { code: -32000, message: "Tool server failure", data: None }))"},
        {{"--result", "null"}, "error: Request failed: None"},
        {{"--reply-line", "{}"}, "error: Request failed: None"},
        {{"--reply-line", R"({"id":0,"error":{"code":-32601,"message":"Method not found","data":[1]}})"},
            R"(error: Request failed: Some(JsonRpcError { code: -32601, message: "Method not found", data: Some(Array [Number(1)]) }))"},
        // A line the reader cannot read ends it, and the request fails at once
        // with the line (without its end), cut at 200 characters.
        {{"--reply-line", R"({"jsonrpc":"2.0","id":0,"result":{},"extra":1})"},
            R"(error: Tool server sent a line that is not a JSON-RPC message: {"jsonrpc":"2.0","id":0,"result":{},"extra":1})"},
        {{"--reply-line", R"({"id":"0","result":{}})"},
            R"(error: Tool server sent a line that is not a JSON-RPC message: {"id":"0","result":{}})"},
        {{"--log-line"},
            "error: Tool server sent a line that is not a JSON-RPC message: test tool server: handling tools/list"},
        {{"--log-line", "--crlf"},
            "error: Tool server sent a line that is not a JSON-RPC message: test tool server: handling tools/list"},
        {{"--reply-line", ""}, "error: Tool server sent a line that is not a JSON-RPC message: "},
        {{"--reply-line", "caf\xC3 \xFF"},
            "error: Tool server sent a line that is not a JSON-RPC message: caf\\xc3 \\xff"},
        {{"--reply-line", std::string(199, 'x') + "\u00e9\u00e9" + std::string(50, 'y')},
            "error: Tool server sent a line that is not a JSON-RPC message: " + std::string(199, 'x') + "\u00e9"},
        // The reader meets end of output: nothing can answer any more.
        {{"--exit-after-read"}, "error: Tool server closed its output before answering"},
        // A server that is there and silent runs into the time-out.
        {{"--reply-line", R"({"id":5,"result":{}})"}, "error: Request timed out"},
        {{"--no-answer"}, "error: Request timed out"},
    };
    for (const auto& c : cases) {
        // A case that waited for its time-out when it should not would come back
        // with "Request timed out", not with its own text.
        auto timeout = c.outcome == "error: Request timed out" ? short_timeout : answer_timeout;
        EXPECT_EQ(outcome(ask({.args = c.args, .timeout = timeout})), c.outcome) << testing::PrintToString(c.args);
    }
}

TEST(ToolServerConnection, RequestIsTheFirstThingTheServerReads)
{
    ScratchDir dir;
    auto record = dir.file("stdin");
    auto result = ask({.args = {"--record", record, "--pid-file", dir.file("pid")}});
    ASSERT_TRUE(result.ok()) << result.error();
    // The server writes what it read as it reads it; once it is gone, all is there.
    ASSERT_TRUE(eventually([&] { return process_gone(wait_for_pid_file(dir.file("pid"))); }));
    EXPECT_EQ(read_file(record), "{\"id\":0,\"method\":\"tools/list\",\"jsonrpc\":\"2.0\"}\n");
}

TEST(ToolServerConnection, ServerRequestIsAnsweredMethodNotFound)
{
    ScratchDir dir;
    auto record = dir.file("stdin");
    auto result = ask({.args = {"--ping", "--record", record, "--pid-file", dir.file("pid")},
        .method = "tools/call",
        .params = JsonValue::parse(R"({"name":"echo","arguments":{"text":"hi"}})")});
    EXPECT_EQ(outcome(result), R"({"content":[{"text":"hi","type":"text"}]})");
    ASSERT_TRUE(eventually([&] { return process_gone(wait_for_pid_file(dir.file("pid"))); }));
    EXPECT_EQ(read_file(record),
        "{\"id\":0,\"method\":\"tools/call\",\"params\":{\"arguments\":{\"text\":\"hi\"},\"name\":\"echo\"},"
        "\"jsonrpc\":\"2.0\"}\n"
        "{\"id\":7,\"error\":{\"code\":-32601,\"message\":\"Method not found: ping\"},\"jsonrpc\":\"2.0\"}\n");
}

TEST(ToolServerConnection, LinesLongerThanTheBufferBothWays)
{
    // Far beyond the reader's 8192 bytes and the pipe's own buffer, so the write
    // only completes while the server reads and answers.
    std::string text(300000, 'x');
    for (std::size_t i = 0; i < text.size(); i += 997)
        text[i] = static_cast<char>('a' + i % 26);
    auto result = ask({.method = "tools/call",
        .params = JsonValue{{"name", "echo"}, {"arguments", {{"text", text}}}},
        .timeout = 20s});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value()["content"][0]["text"], text);
}

TEST(ToolServerConnection, OneLineIsBoundedAt64MiB)
{
    // A line of exactly the bound is read (and found unreadable at its first
    // byte, which spares parsing 64 MiB); one byte more ends the connection.
    // Either way the buffer never holds more than one line and a read.
    struct Case {
        std::size_t pad_to;
        std::string outcome;
    };
    const Case cases[] = {
        {max_server_line_bytes,
            "error: Tool server sent a line that is not a JSON-RPC message: x" + std::string(199, ' ')},
        {max_server_line_bytes + 1, "error: Tool server sent a line longer than 64 MiB"},
    };
    for (const auto& c : cases) {
        std::size_t peak = 0;
        auto result = ask({.args = {"--reply-line", "x", "--pad-to", std::to_string(c.pad_to)}, .buffer_peak = &peak});
        EXPECT_EQ(outcome(result), c.outcome) << c.pad_to;
        EXPECT_LE(peak, max_server_line_bytes + 8192) << c.pad_to;
    }
}

TEST(ToolServerConnection, FloodWithoutLineFeedsEndsAtTheBound)
{
    ScratchDir dir;
    std::size_t peak = 0;
    auto result =
        ask({.args = {"--flood-no-lf", dir.file("written"), "--pid-file", dir.file("pid")}, .buffer_peak = &peak});
    EXPECT_EQ(outcome(result), "error: Tool server sent a line longer than 64 MiB");
    EXPECT_LE(peak, max_server_line_bytes + 8192);
    // The server writes until it finds its output closed: it got rid of what we
    // read before we gave up, and of what the pipe could hold besides.
    auto pid = wait_for_pid_file(dir.file("pid"));
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
    auto written = std::stoll(read_file(dir.file("written")).value_or("0"));
    auto pipe_max = std::stoll(read_file("/proc/sys/fs/pipe-max-size").value_or("1048576"));
    EXPECT_GT(written, static_cast<long long>(max_server_line_bytes));
    EXPECT_LE(written, static_cast<long long>(max_server_line_bytes + 8192) + pipe_max + 65536);
}

TEST(ToolServerConnection, FloodOfNotificationsKeepsTheBufferToOneLine)
{
    // 32 MiB of notification lines of 64 KiB each before the answer.
    std::size_t peak = 0;
    auto result = ask({.args = {"--flood-notifications", std::to_string(32 << 20)}, .buffer_peak = &peak});
    EXPECT_EQ(outcome(result), listed_tools);
    EXPECT_GT(peak, 65536u);
    EXPECT_LT(peak, std::size_t{1} << 20);
}

TEST(ToolServerConnection, ProgramWithoutInterpreterLineRunsInTheShell)
{
    ScratchDir dir;
    auto script = dir.file("plain-script");
    {
        std::ofstream(script) << R"(read -r line; printf '{"id":0,"result":["%s","%s"]}\n' "$0" "$*")"
                              << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    EXPECT_EQ(outcome(ask({.command = script, .args = {"a", "b c"}})), R"([")" + script + R"(","a b c"])");

    // Found by its bare name on the search path.
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::filesystem::path(script).parent_path().string() + ":" + saved_path).c_str(), 1);
    auto by_name = outcome(ask({.command = "plain-script", .args = {"x"}}));
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(by_name, R"([")" + script + R"(","x"])");
}

TEST(ToolServerConnection, StartFailures)
{
    ScratchDir dir;
    auto not_executable = dir.file("plain-file");
    {
        std::ofstream(not_executable) << "#!/bin/sh\n";
    }
    using namespace std::string_literals;
    struct Case {
        std::string command;
        std::string error;
        std::vector<std::string> args = {};
        std::unordered_map<std::string, std::string> env = {};
    };
    const Case cases[] = {
        {"fenmarlo-no-such-program-anywhere", "No such file or directory (os error 2)"},
        {dir.file("missing"), "No such file or directory (os error 2)"},
        {"", "No such file or directory (os error 2)"},
        {not_executable, "Permission denied (os error 13)"},
        // A NUL byte would cut the text short and start another program, or the
        // same one with other arguments or environment.
        {"sh\0-c"s, "nul byte found in provided data"},
        {"sh", "nul byte found in provided data", {"-c", "exit 0\0; rm"s}},
        {"sh", "nul byte found in provided data", {}, {{"A\0B"s, "1"}}},
        {"sh", "nul byte found in provided data", {}, {{"A", "1\0B=2"s}}},
    };
    asio::io_context context;
    // Servers of earlier tests may still be on their way out.
    ASSERT_TRUE(child_wait_released(60s));
    for (const auto& c : cases) {
        auto opened = mcp_client_open(context.get_executor(), c.command, c.args, c.env);
        ASSERT_FALSE(opened.ok()) << c.command;
        EXPECT_EQ(opened.error(), c.error) << c.command;
    }
    EXPECT_EQ(child_outstanding_count(), 0u);
}

TEST(ToolServerConnection, WriteToAServerThatClosedItsInput)
{
    ScratchDir dir;
    auto pid_file = dir.file("pid");
    auto result = run_on_own_loop([&]() -> asio::awaitable<Result<JsonValue>> {
        auto executor = co_await asio::this_coro::executor;
        auto connection =
            CO_TRY(mcp_client_open(executor, test_tool_server(), {"--close-input", "--pid-file", pid_file}, {}));
        asio::co_spawn(executor, mcp_client_listen(connection), asio::detached);
        // The pid file is written after the server closed its input.
        wait_for_pid_file(pid_file);
        co_return co_await mcp_client_request(connection, "tools/list", std::nullopt, answer_timeout);
    }());
    EXPECT_EQ(outcome(result), "error: Broken pipe (os error 32)");
}

TEST(ToolServerConnection, ServerThatExitsAtOnce)
{
    // Either the write finds the pipe closed, or the reader meets end of output
    // first; which one depends on how fast the process goes. Neither waits for the
    // time-out.
    auto text = outcome(ask({.args = {"--exit-at-once"}}));
    EXPECT_TRUE(
        text == "error: Broken pipe (os error 32)" || text == "error: Tool server closed its output before answering")
        << text;
}

TEST(ToolServerConnection, RequestAfterTheReaderEndedFailsWithoutBeingWritten)
{
    ScratchDir dir;
    asio::io_context context;
    // A server that greets on its standard output before it reads anything.
    auto opened = mcp_client_open(context.get_executor(), test_tool_server(),
        {"--banner", "Server ready", "--record", dir.file("stdin"), "--pid-file", dir.file("pid")}, {});
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto connection = std::move(opened).value();
    asio::co_spawn(context, mcp_client_listen(connection), asio::detached);
    // The loop runs out of work once the reader has met the banner and ended.
    context.run();

    std::optional<Result<JsonValue>> result;
    asio::co_spawn(context, mcp_client_request(connection, "tools/list", std::nullopt, answer_timeout),
        [&](std::exception_ptr, Result<JsonValue> r) { result.emplace(std::move(r)); });
    context.restart();
    context.run();
    connection.end();
    context.restart();
    context.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(outcome(*result), "error: Tool server sent a line that is not a JSON-RPC message: Server ready");
    auto pid = wait_for_pid_file(dir.file("pid"));
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_EQ(read_file(dir.file("stdin")).value_or(""), "");
}

TEST(ToolServerConnection, EnvironmentArgumentsAndPathLookup)
{
    ::setenv("FENMARLO_TEST_INHERITED", "inherited", 1);
    ::setenv("FENMARLO_TEST_REPLACED", "old", 1);
    // A shell script makes a fine tool server; "sh" is found on the PATH.
    auto script =
        R"(read -r line; printf '{"id":0,"result":["%s","%s","%s","%s"]}\n' "$FENMARLO_TEST_INHERITED" "$FENMARLO_TEST_REPLACED" "$FENMARLO_TEST_ADDED" "$0")";
    auto result = ask({.command = "sh",
        .args = {"-c", script, "first arg"},
        .env = {{"FENMARLO_TEST_REPLACED", "new"}, {"FENMARLO_TEST_ADDED", "added = with spaces"}}});
    EXPECT_EQ(outcome(result), R"(["inherited","new","added = with spaces","first arg"])");
    ::unsetenv("FENMARLO_TEST_INHERITED");
    ::unsetenv("FENMARLO_TEST_REPLACED");
}

TEST(ToolServerConnection, ServerGetsOnlyItsStandardDescriptors)
{
    ScratchDir dir;
    // A descriptor some other part of the application opened without close-on-exec.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto result = ask({.args = {"--fd-file", dir.file("fds"), "--pid-file", dir.file("pid")}});
    ::close(stray);
    ASSERT_TRUE(result.ok()) << result.error();
    wait_for_pid_file(dir.file("pid"));
    EXPECT_EQ(read_file(dir.file("fds")), "0 1 2");
}

TEST(ToolServerConnection, ServerStandardErrorIsOurs)
{
    testing::internal::CaptureStderr();
    ScratchDir dir;
    auto result = ask({.args = {"--stderr", "complaint from the server", "--pid-file", dir.file("pid")}});
    ASSERT_TRUE(eventually([&] { return process_gone(wait_for_pid_file(dir.file("pid"))); }));
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.ok());
    EXPECT_NE(err.find("complaint from the server\n"), std::string::npos) << err;
}

TEST(ToolServerConnection, WorksOnAMultiThreadedContext)
{
    asio::thread_pool pool(4);
    std::vector<std::future<Result<JsonValue>>> answers;
    for (int i = 0; i < 8; ++i) {
        std::promise<Result<JsonValue>> promise;
        answers.push_back(promise.get_future());
        asio::co_spawn(pool,
            ask_async({.args = {"--ping", "--notify"},
                .method = "tools/call",
                .params = JsonValue{{"name", "add"}, {"arguments", {{"a", i}, {"b", 1}}}},
                .timeout = 20s}),
            [p = std::move(promise)](std::exception_ptr, Result<JsonValue> r) mutable { p.set_value(std::move(r)); });
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(outcome(answers[static_cast<std::size_t>(i)].get()),
            R"({"content":[{"text":")" + std::to_string(i + 1) + R"(","type":"text"}]})");
    pool.join();
}

namespace {

enum class Started { directly, by_a_waiting_shell, by_a_shell_that_exits_at_once };

struct IgnoringServer {
    const char* name;
    Started started;
    std::vector<std::string> args;
    std::chrono::milliseconds ends_within;
};

// SIGTERM to the server's group after the grace period; SIGKILL one grace
// period later. Through a wrapper the server is a grandchild of ours. Each case
// waits out its grace periods, so each is a test of its own and they run side by
// side.
const IgnoringServer ignoring_servers[] = {
    {"Directly", Started::directly, {"--ignore-eof"}, child_exit_grace + 20s},
    {"DirectlyIgnoringTerm", Started::directly, {"--ignore-eof", "--ignore-term"}, child_exit_grace * 2 + 20s},
    {"ByAWaitingShell", Started::by_a_waiting_shell, {"--ignore-eof"}, child_exit_grace + 20s},
    // The shell goes at SIGTERM, its server only at SIGKILL.
    {"ByAWaitingShellIgnoringTerm", Started::by_a_waiting_shell, {"--ignore-eof", "--ignore-term"},
        child_exit_grace * 2 + 20s},
    {"ByAShellThatExitsAtOnce", Started::by_a_shell_that_exits_at_once, {"--ignore-eof"}, child_exit_grace + 20s},
    {"ByAShellThatExitsAtOnceIgnoringTerm", Started::by_a_shell_that_exits_at_once, {"--ignore-eof", "--ignore-term"},
        child_exit_grace * 2 + 20s},
};

// Named in the test's listing by its case.
void PrintTo(const IgnoringServer& server, std::ostream* out)
{
    *out << server.name;
}

class ServerThatIgnoresEndOfInput : public ::testing::TestWithParam<IgnoringServer> {};

} // namespace

TEST_P(ServerThatIgnoresEndOfInput, IsEnded)
{
    const IgnoringServer& c = GetParam();
    ScratchDir dir;
    auto server_args = c.args;
    server_args.insert(server_args.end(), {"--pid-file", dir.file("pid")});
    Ask a{.args = server_args};
    if (c.started != Started::directly) {
        // The shell keeps our pipes for its server: a background job would
        // otherwise read /dev/null.
        a.command = "sh";
        a.args = {"-c",
            c.started == Started::by_a_waiting_shell ? R"("$0" "$@"; true)"
                                                     : R"(exec 3<&0; "$0" "$@" <&3 3<&- & exit 0)",
            test_tool_server()};
        a.args.insert(a.args.end(), server_args.begin(), server_args.end());
    }
    auto result = ask(a);
    EXPECT_EQ(outcome(result), listed_tools) << testing::PrintToString(a.args);
    auto pid = wait_for_pid_file(dir.file("pid"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return process_ended(pid); }, c.ends_within)) << testing::PrintToString(a.args);
    // Nothing is let go of while a part of the group runs.
    EXPECT_TRUE(child_wait_released(20s));
}

INSTANTIATE_TEST_SUITE_P(ToolServerLifetime, ServerThatIgnoresEndOfInput, ::testing::ValuesIn(ignoring_servers),
    [](const ::testing::TestParamInfo<IgnoringServer>& info) { return std::string(info.param.name); });

TEST(ToolServerLifetime, ConnectionDroppedWithoutEndingIsCleanedUp)
{
    ScratchDir dir;
    pid_t pid = -1;
    {
        asio::io_context context;
        auto opened = mcp_client_open(context.get_executor(), test_tool_server(), {"--pid-file", dir.file("pid")}, {});
        ASSERT_TRUE(opened.ok());
        asio::co_spawn(context, mcp_client_listen(opened.value()), asio::detached);
        pid = wait_for_pid_file(dir.file("pid"));
        // Runs the reader until it waits on the pipe: the server is up and silent.
        context.poll();
        // The loop goes away with the reader still waiting on the pipe.
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(ToolServerLifetime, ApplicationExitEndsServersStillRunning)
{
    // Servers that ignore both the end of their input and SIGTERM: only the exit's
    // SIGKILL ends them, also when a shell started them.
    for (bool wrapped : {false, true}) {
        for (const char* mode : {"open", "ended", "immediate"}) {
            ScratchDir dir;
            std::vector<std::string> server = {
                test_tool_server(), "--ignore-eof", "--ignore-term", "--pid-file", dir.file("pid")};
            std::vector<std::string> argv_texts = {FENMARLO_EXIT_WITH_TOOL_SERVER, mode, dir.file("pid")};
            if (wrapped)
                argv_texts.insert(argv_texts.end(), {"sh", "-c", R"("$0" "$@"; true)"});
            argv_texts.insert(argv_texts.end(), server.begin(), server.end());
            std::vector<char*> argv;
            for (auto& t : argv_texts)
                argv.push_back(t.data());
            argv.push_back(nullptr);
            pid_t program = -1;
            ASSERT_EQ(posix_spawn(&program, argv[0], nullptr, nullptr, argv.data(), environ), 0);
            int status = -1;
            ASSERT_EQ(waitpid(program, &status, 0), program);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode;
            auto pid = wait_for_pid_file(dir.file("pid"));
            ASSERT_GT(pid, 0) << mode;
            if (wrapped) // the program's grandchild: SIGKILL is on its way
                EXPECT_TRUE(eventually([&] { return process_ended(pid); })) << mode;
            else // collected by the program before it exited
                EXPECT_TRUE(process_gone(pid)) << mode;
        }
    }
}
