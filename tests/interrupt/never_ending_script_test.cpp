// A script that never ends holds only its own thread. This binary has a file of
// its own because the exit interrupt it ends with cannot be taken back.

#include "js_engine.h"
#include "script_nodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace fenmarlo;
using namespace std::chrono_literals;

namespace {

// Generous: only a machine that has stalled takes this long.
constexpr auto patience = 60s;

Node eval_node(const char* expression) {
    return Node{.id = "eval-1", .position = {}, .type = "evalNode",
                .data = {{"expression", expression}, {"inputs", JsonValue::array()}}};
}

} // namespace

TEST(NeverEndingScript, OtherEvaluationsGoOnAndTheExitInterruptEndsIt)
{
    std::promise<Result<JsonValue>> endless_promise;
    auto endless_result = endless_promise.get_future();
    std::atomic<bool> endless_started{false};
    std::thread endless([&] {
        endless_started = true;
        endless_promise.set_value(execute_eval_node(eval_node("while (true) {}"), {}));
    });
    auto started_by = std::chrono::steady_clock::now() + patience;
    while (!endless_started && std::chrono::steady_clock::now() < started_by)
        std::this_thread::yield();
    ASSERT_TRUE(endless_started);

    for (const char* expression : {"1+1", "'a'.repeat(3)", "[1, 2, 3].map(x => x * 2)"}) {
        auto other = std::async(std::launch::async, [expression] {
            return execute_eval_node(eval_node(expression), {});
        });
        ASSERT_EQ(other.wait_for(patience), std::future_status::ready) << expression;
        auto output = other.get();
        EXPECT_TRUE(output.ok()) << expression << ": " << output.error();
    }
    EXPECT_EQ(endless_result.wait_for(0s), std::future_status::timeout);

    js_interrupt_for_exit();
    if (endless_result.wait_for(patience) != std::future_status::ready) {
        endless.detach(); // the process ends it
        FAIL() << "the never-ending script was not interrupted";
    }
    endless.join();
    auto output = endless_result.get();
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(),
              "Failed to execute script: InternalError: interrupted\n    at <eval> (<input>)\n"
              "    at <anonymous> (script.js:4)\n    at <eval> (script.js:9)");
}
