// What one tool call through the tool node costs (start the server, write the
// request, read the reply, end the connection) next to the bare cost of starting
// and collecting /bin/true. The ratio shows how much the connection adds to the
// process start that every call pays anyway.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "child_process.h"
#include "tool_node.h"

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

} // namespace

BENCHMARK_MAIN();
