// A script that never ends holds only its own thread: other evaluations, other
// runs and commands go on, and the exit interrupt ends it. One test in a binary of
// its own, because that interrupt cannot be taken back within the process.

#include "engine/js_engine.h"
#include "engine/script_nodes.h"

#include "command_calls.h"
#include "engine_fixture.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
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

JsonValue eval_data(const char* expression)
{
    return {{"expression", expression}, {"inputs", JsonValue::array()}};
}

Node eval_node(const char* expression)
{
    return Node{.id = "eval-1", .position = {}, .type = "evalNode", .data = eval_data(expression)};
}

FlowStore two_flows()
{
    FlowStore document = FlowStore::make_default();
    document.flows.emplace("spin",
        make_flow({{"T", "manualTriggerNode"}, {"E", "evalNode", eval_data("while (true) {}")}, {"D", "displayNode"}},
            {{"T", "E"}, {"E", "D"}}));
    document.flows.emplace("quick",
        make_flow({{"U", "manualTriggerNode"}, {"Q", "evalNode", eval_data("20 * 2 + 2")}, {"G", "displayNode"}},
            {{"U", "Q"}, {"Q", "G"}}));
    return document;
}

// A run id answered by create_run_from_node (a JSON string).
std::string start_run(const AppHandlePtr& app, const char* node_id)
{
    auto answer = json_parse_text(call_ok(app, "create_run_from_node", JsonValue{{"nodeId", node_id}}));
    return answer.ok() && answer->is_string() ? answer.value().get_ref<const std::string&>() : std::string();
}

// The values recorded so far in the stored run, as get_run answers it.
JsonValue stored_values(const AppHandlePtr& app, const std::string& run_id)
{
    auto answer = call(app, "get_run", JsonValue{{"runId", run_id}});
    if (!answer.ok())
        return nullptr;
    auto run = json_parse_text(answer.value());
    return run.ok() ? run->at("edge_values") : JsonValue();
}

// execute_eval_node of a never-ending expression on a thread of its own, as every
// execution has. However the test leaves, the thread is interrupted and joined, or
// left to the process's end should the interrupt not work.
class EndlessEvaluation {
public:
    EndlessEvaluation()
        : m_result(m_promise.get_future())
        , m_thread([this] { m_promise.set_value(execute_eval_node(eval_node("while (true) {}"), {})); })
    {
    }
    ~EndlessEvaluation()
    {
        js_interrupt_for_exit();
        if (m_result.valid() && m_result.wait_for(patience) != std::future_status::ready)
            m_thread.detach();
        else
            m_thread.join();
    }
    EndlessEvaluation(const EndlessEvaluation&) = delete;
    EndlessEvaluation& operator=(const EndlessEvaluation&) = delete;

    bool ended() const { return m_result.wait_for(0s) == std::future_status::ready; }
    // After js_interrupt_for_exit: the evaluation's outcome, or nothing when it did
    // not end in time.
    std::optional<Result<JsonValue>> outcome()
    {
        if (m_result.wait_for(patience) != std::future_status::ready)
            return std::nullopt;
        return m_result.get();
    }

private:
    std::promise<Result<JsonValue>> m_promise;
    std::future<Result<JsonValue>> m_result;
    std::thread m_thread;
};

} // namespace

TEST(NeverEndingScript, HoldsOnlyItsOwnThreadUntilTheExitInterrupt)
{
    CapturedLines lines; // outlives the app, which waits for its executions
    auto app = std::make_shared<TestApp>();
    // Should a run not end once interrupted, the app is left alive rather than have
    // its destructor wait for ever: the test fails instead of hanging.
    struct KeepAppWhileRunning {
        std::shared_ptr<TestApp>& app;
        ~KeepAppWhileRunning()
        {
            if (!wait_for([&] { return app->runtime().running_executions() == 0; }, patience))
                new std::shared_ptr<TestApp>(app);
        }
    } keep_app{app};
    // Interrupts every script when the test leaves, first of all.
    EndlessEvaluation endless;
    app->put_document(two_flows());

    // A run whose evalNode never ends, started as the page starts it; its first
    // event comes just before the node.
    std::string spinning = start_run(app, "T");
    ASSERT_FALSE(spinning.empty());
    ASSERT_TRUE(wait_for([&] { return app->events().size() == 1; }, patience));

    for (const char* expression : {"1+1", "'a'.repeat(3)", "[1, 2, 3].map(x => x * 2)"}) {
        auto other =
            std::async(std::launch::async, [expression] { return execute_eval_node(eval_node(expression), {}); });
        ASSERT_EQ(other.wait_for(patience), std::future_status::ready) << expression;
        auto output = other.get();
        EXPECT_TRUE(output.ok()) << expression << ": " << output.error();
    }

    // Another run goes to its end, and commands are answered, meanwhile.
    std::string quick = start_run(app, "U");
    ASSERT_FALSE(quick.empty());
    EXPECT_TRUE(wait_for([&] { return stored_values(app, quick).size() == 2; }, patience))
        << "a second run did not finish beside the never-ending one";
    EXPECT_EQ(stored_values(app, quick).at(1).at("value"), 42);
    auto latest = json_parse_text(call_ok(app, "get_latest_run", JsonValue{{"flowId", "spin"}}));
    ASSERT_TRUE(latest.ok());
    EXPECT_EQ(latest->at("id"), spinning);
    EXPECT_FALSE(call_ok(app, "get_flow_store").empty());
    EXPECT_TRUE(wait_for([&] { return app->runtime().running_executions() == 1; }, patience));
    EXPECT_FALSE(endless.ended());

    js_interrupt_for_exit();
    auto outcome = endless.outcome();
    ASSERT_TRUE(outcome.has_value()) << "the never-ending evaluation was not interrupted";
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error(), interrupted_text);

    ASSERT_TRUE(wait_for([&] { return app->runtime().running_executions() == 0; }, patience))
        << "the never-ending run was not interrupted";
    app->runtime().wait_idle();
    const auto& err = lines.err();
    EXPECT_NE(std::find(err.begin(), err.end(), std::string("Error executing flow: ") + interrupted_text), err.end());
    // The interrupted run is stored as failed, with the value that reached the
    // script before it and the failure's text.
    auto stopped = json_parse_text(call_ok(app, "get_run", JsonValue{{"runId", spinning}}));
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->at("edge_values").size(), 1u);
    EXPECT_EQ(stopped->at("error"), interrupted_text);

    // An evaluation started after the interrupt, in a context copied from an image
    // made before it, stops as well: at the check on entering the script, before
    // it has a stack.
    const auto regions = js_region_count();
    EndlessEvaluation late;
    auto late_outcome = late.outcome();
    ASSERT_TRUE(late_outcome.has_value()) << "an evaluation started after the interrupt was not interrupted";
    ASSERT_FALSE(late_outcome->ok());
    EXPECT_EQ(late_outcome->error(), "Failed to execute script: InternalError: interrupted");
    EXPECT_EQ(js_region_count(), regions) << "the late evaluation had a region made for it";
}
