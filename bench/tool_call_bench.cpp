// What one tool call through the tool node costs (start the server, write the
// request, read the reply, end the connection) next to the bare cost of starting
// and collecting /bin/true. The ratio shows how much the connection adds to the
// process start that every call pays anyway. Also what a server that floods its
// output costs the application's memory: without line feeds (the call fails at
// the line bound) and with 256 MiB of notification lines before the answer.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/child_process.h"
#include "engine/tool_node.h"

extern char** environ;

using namespace fenmarlo;

namespace {

using Clock = std::chrono::steady_clock;

const Node echo_node{.id = "tool",
    .position = {},
    .type = "mcpServerToolUseNode",
    .data = JsonValue::parse(R"({"serverId":"s","toolName":"echo","inputs":[
                         {"name":"text","type":"json_literal","literalValue":"\"hello\""}]})")};

const std::unordered_map<std::string, Server> servers{
    {"s", Server{.name = "bench", .command = FENMARLO_TEST_TOOL_SERVER, .args = {}, .env = {}, .tools = std::nullopt}}};

double one_tool_call()
{
    auto start = Clock::now();
    asio::io_context context;
    bool ok = false;
    asio::co_spawn(context, execute_tool_node(echo_node, {}, servers),
        [&](std::exception_ptr, Result<JsonValue> r) { ok = r.ok(); });
    context.run();
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok)
        std::abort();
    return seconds;
}

// One call of "echo" on a test tool server started with `args`; true when it
// answered.
bool call_server(std::vector<std::string> args)
{
    const std::unordered_map<std::string, Server> flooding{{"s",
        Server{.name = "bench",
            .command = FENMARLO_TEST_TOOL_SERVER,
            .args = std::move(args),
            .env = {},
            .tools = std::nullopt}}};
    asio::io_context context;
    bool ok = false;
    asio::co_spawn(context, execute_tool_node(echo_node, {}, flooding),
        [&](std::exception_ptr, Result<JsonValue> r) { ok = r.ok(); });
    context.run();
    return ok;
}

// A line of /proc/self/status in KiB, e.g. "VmHWM".
long status_kib(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

double one_true()
{
    auto start = Clock::now();
    pid_t pid = -1;
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0)
        std::abort();
    waitpid(pid, nullptr, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Servers exit on their own once their input closes; collect them outside the
// measured time so they do not pile up.
void settle()
{
    child_wait_released(std::chrono::seconds(10));
}

void BM_SpawnAndReapTrue(benchmark::State& state)
{
    for (auto _ : state)
        one_true();
}
BENCHMARK(BM_SpawnAndReapTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToolCallThroughNode(benchmark::State& state)
{
    for (auto _ : state) {
        one_tool_call();
        state.PauseTiming();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ToolCallThroughNode)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both, interleaved, so that machine load hits them alike; "ratio" is the tool
// call's time over /bin/true's.
void BM_ToolCallOverSpawnTrue(benchmark::State& state)
{
    double tool = 0, bare = 0;
    for (auto _ : state) {
        tool += one_tool_call();
        bare += one_true();
        state.PauseTiming();
        settle();
        state.ResumeTiming();
    }
    state.counters["ratio"] = tool / bare;
}
BENCHMARK(BM_ToolCallOverSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Arg 0: without line feeds; 1: notification lines. "peak_growth_MiB" is how far
// the process's peak resident memory rose above what it held before the call.
void BM_ToolCallAgainstAFlood(benchmark::State& state)
{
    bool with_line_feeds = state.range(0) == 1;
    std::vector<std::string> args = with_line_feeds
        ? std::vector<std::string>{"--flood-notifications", std::to_string(256 << 20)}
        : std::vector<std::string>{"--flood-no-lf", "/dev/null"};
    long growth_kib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        settle();
        // Resets the peak to what is resident now.
        {
            std::ofstream("/proc/self/clear_refs") << "5";
        }
        long before = status_kib("VmRSS");
        state.ResumeTiming();
        bool answered = call_server(args);
        state.PauseTiming();
        if (answered != with_line_feeds)
            std::abort();
        growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
        state.ResumeTiming();
    }
    state.counters["peak_growth_MiB"] = static_cast<double>(growth_kib) / 1024;
}
BENCHMARK(BM_ToolCallAgainstAFlood)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
