// The end of the application stops the runs under way and stores each as a failed
// run: the values recorded up to then and the text that says why. One test in a
// binary of its own, because the stop cannot be taken back within the process.

#include "engine/flow_executor.h"

#include "command_calls.h"
#include "engine_fixture.h"
#include "tool_server_support.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace fenmarlo;
using namespace fenmarlo::testing;
using namespace std::chrono_literals;

namespace {

// Generous: only a machine that has stalled takes this long.
constexpr std::chrono::milliseconds patience = 60s;

JsonValue eval_data(const char* expression)
{
    return {{"expression", expression}, {"inputs", JsonValue::array()}};
}

std::string start_run(const AppHandlePtr& app, const char* node_id)
{
    auto answer = json_parse_text(call_ok(app, "create_run_from_node", JsonValue{{"nodeId", node_id}}));
    return answer.ok() && answer->is_string() ? answer.value().get_ref<const std::string&>() : std::string();
}

JsonValue stored_run(const AppHandlePtr& app, const std::string& run_id)
{
    auto run = json_parse_text(call_ok(app, "get_run", JsonValue{{"runId", run_id}}));
    return run.ok() ? std::move(run).value() : JsonValue();
}

} // namespace

TEST(RunsStoppedAtExit, EachIsStoredAsFailedWithItsValuesAndSoIsOneStartedLater)
{
    test::ScratchDir scratch;
    const std::string requests = scratch.file("requests");
    CapturedLines lines; // outlives the app, which waits for its executions
    auto app = std::make_shared<TestApp>();
    // Should a run not stop, the app is left alive rather than have its
    // destructor wait for ever: the test fails instead of hanging.
    struct KeepAppWhileRunning {
        std::shared_ptr<TestApp>& app;
        ~KeepAppWhileRunning()
        {
            if (!wait_for([&] { return app->runtime().running_executions() == 0; }, patience))
                new std::shared_ptr<TestApp>(app);
        }
    } keep_app{app};
    FlowStore document = FlowStore::make_default();
    // A script that never ends, after a value that did reach it.
    document.flows.emplace("spin",
        make_flow({{"T", "manualTriggerNode"}, {"F", "evalNode", eval_data("41 + 1")},
                      {"E", "evalNode", eval_data("while (true) {}")}, {"D", "displayNode"}},
            {{"T", "F"}, {"F", "E"}, {"E", "D"}}));
    // A tool server that reads the request and never answers: the call would
    // wait its full two minutes.
    document.servers.emplace("silent",
        Server{.name = "silent",
            .command = test::test_tool_server(),
            .args = {"--no-answer", "--record", requests},
            .env = {},
            .tools = std::nullopt});
    document.flows.emplace("call",
        make_flow({{"U", "manualTriggerNode"},
                      {"M", "mcpServerToolUseNode",
                          JsonValue::parse(R"({"serverId":"silent","toolName":"echo","inputs":[]})")}},
            {{"U", "M"}}));
    document.flows.emplace("late", make_flow({{"L", "manualTriggerNode"}, {"G", "displayNode"}}, {{"L", "G"}}));
    app->put_document(document);

    std::string spinning = start_run(app, "T");
    std::string calling = start_run(app, "U");
    ASSERT_FALSE(spinning.empty());
    ASSERT_FALSE(calling.empty());
    // The script has its value, and the server has read the request.
    ASSERT_TRUE(wait_for([&] { return app->events().size() == 3; }, patience));
    ASSERT_TRUE(
        wait_for([&] { return test::read_file(requests).value_or("").find('\n') != std::string::npos; }, patience));
    EXPECT_EQ(app->runtime().running_executions(), 2u);

    ASSERT_TRUE(stop_flow_executions_for_exit(patience));
    for (const auto& [run_id, values] : {std::pair{spinning, 2u}, std::pair{calling, 1u}}) {
        auto run = stored_run(app, run_id);
        EXPECT_EQ(run["error"], run_cut_off_by_exit_error) << run_id;
        EXPECT_EQ(run["edge_values"].size(), values) << run_id;
    }
    EXPECT_EQ(stored_run(app, spinning)["edge_values"][1]["value"], 42);

    // A run started once the end has begun stops before its first node.
    std::string late = start_run(app, "L");
    ASSERT_FALSE(late.empty());
    ASSERT_TRUE(wait_for([&] { return stored_run(app, late).contains("error"); }, patience));
    EXPECT_EQ(stored_run(app, late)["error"], run_cut_off_by_exit_error);
    EXPECT_TRUE(stored_run(app, late)["edge_values"].empty());
    app->runtime().wait_idle();

    std::vector<std::string> expected(3, "Error executing flow: " + std::string(run_cut_off_by_exit_error));
    EXPECT_EQ(lines.err(), expected);
}
