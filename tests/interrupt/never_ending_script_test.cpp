// A script that never ends holds only its own thread: other evaluations, other
// runs and commands go on, and the exit interrupt ends it. One test in a binary of
// its own, because that interrupt cannot be taken back within the process.

#include "js_engine.h"
#include "run_commands.h"
#include "script_nodes.h"

#include "engine_fixture.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace fenmarlo;
using namespace fenmarlo::testing;
using namespace std::chrono_literals;

namespace {

// Generous: only a machine that has stalled takes this long.
constexpr std::chrono::milliseconds patience = 60s;

constexpr const char* interrupted_text =
    "Failed to execute script: InternalError: interrupted\n    at <eval> (<input>)\n"
    "    at <anonymous> (script.js:4)\n    at <eval> (script.js:9)";

JsonValue eval_data(const char* expression) {
    return {{"expression", expression}, {"inputs", JsonValue::array()}};
}

Node eval_node(const char* expression) {
    return Node{.id = "eval-1", .position = {}, .type = "evalNode", .data = eval_data(expression)};
}

FlowStore two_flows() {
    FlowStore document = FlowStore::make_default();
    document.flows.emplace("spin", make_flow({{"T", "manualTriggerNode"},
                                              {"E", "evalNode", eval_data("while (true) {}")},
                                              {"D", "displayNode"}},
                                             {{"T", "E"}, {"E", "D"}}));
    document.flows.emplace("quick", make_flow({{"U", "manualTriggerNode"},
                                               {"Q", "evalNode", eval_data("20 * 2 + 2")},
                                               {"G", "displayNode"}},
                                              {{"U", "Q"}, {"Q", "G"}}));
    return document;
}

} // namespace

TEST(NeverEndingScript, HoldsOnlyItsOwnThreadUntilTheExitInterrupt)
{
    CapturedLines lines; // outlives the app, which waits for its executions
    auto app = std::make_shared<TestApp>();
    // Should the interrupt fail, the app is kept so that its destructor does not
    // wait for ever on the run that did not end; the test fails instead of hanging.
    auto keep_app_on_failure = [&] { new std::shared_ptr<TestApp>(app); };
    app->put_document(two_flows());

    // An evaluation on a thread of its own, as every execution has.
    std::promise<Result<JsonValue>> endless_promise;
    auto endless_result = endless_promise.get_future();
    std::thread endless([&] {
        endless_promise.set_value(execute_eval_node(eval_node("while (true) {}"), {}));
    });

    // A run whose evalNode never ends; its first event comes just before the node.
    auto spinning = create_run_from_node("T", app);
    ASSERT_TRUE(spinning.ok()) << spinning.error();
    ASSERT_TRUE(wait_for([&] { return app->events().size() == 1; }, patience));

    for (const char* expression : {"1+1", "'a'.repeat(3)", "[1, 2, 3].map(x => x * 2)"}) {
        auto other = std::async(std::launch::async, [expression] {
            return execute_eval_node(eval_node(expression), {});
        });
        ASSERT_EQ(other.wait_for(patience), std::future_status::ready) << expression;
        auto output = other.get();
        EXPECT_TRUE(output.ok()) << expression << ": " << output.error();
    }

    auto quick = create_run_from_node("U", app);
    ASSERT_TRUE(quick.ok()) << quick.error();
    EXPECT_TRUE(wait_for([&] {
        auto run = get_run(quick.value(), app);
        return run.ok() && run->edge_values.size() == 2;
    }, patience)) << "a second run did not finish beside the never-ending one";
    EXPECT_EQ(get_run(quick.value(), app)->edge_values.back().value, 42);
    auto latest = get_latest_run("spin", app);
    ASSERT_TRUE(latest.ok()) << latest.error();
    EXPECT_EQ(latest->id, spinning.value());
    EXPECT_TRUE(wait_for([&] { return app->runtime().running_executions() == 1; }, patience));
    EXPECT_EQ(endless_result.wait_for(0s), std::future_status::timeout);

    js_interrupt_for_exit();
    if (endless_result.wait_for(patience) != std::future_status::ready) {
        endless.detach(); // the process ends it
        keep_app_on_failure();
        FAIL() << "the never-ending evaluation was not interrupted";
    }
    endless.join();
    auto output = endless_result.get();
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(), interrupted_text);

    if (!wait_for([&] { return app->runtime().running_executions() == 0; }, patience)) {
        keep_app_on_failure();
        FAIL() << "the never-ending run was not interrupted";
    }
    app->runtime().wait_idle();
    const auto& err = lines.err();
    EXPECT_NE(std::find(err.begin(), err.end(), std::string("Error executing flow: ") + interrupted_text),
              err.end());
    // A failed execution stores nothing: the run keeps the values it was created with.
    EXPECT_TRUE(get_run(spinning.value(), app)->edge_values.empty());
}
