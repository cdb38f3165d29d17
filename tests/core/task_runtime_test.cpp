/*
 * Checks TaskRuntime from the outside: plain tasks given to post, coroutine executions given to
 * spawn_execution, wait_idle as the point after which all that work has finished, and
 * running_executions as the count of live executions. Each test hands over work, then calls
 * wait_idle or polls with wait_for, and only then reads atomics the work set, so the work may run
 * on any thread while every check stays on the test thread. Exceptions thrown by work are expected
 * on the error console stream, not out of wait_idle.
 */
#include "base/task_runtime.h"

#include "base/console.h"

#include "wait_for.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <thread>

using namespace fenmarlo;
using namespace std::chrono_literals;
using fenmarlo::testing::wait_for;

TEST(TaskRuntime, RunsEveryPostedTaskOnWorkers)
{
    // Four workers and 200 tasks: on_caller flips if any task ran on the calling thread, and done
    // must be 200 once wait_idle returns, so no task may be dropped or still pending.
    TaskRuntime runtime(4);
    std::atomic<int> done = 0;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller = false;
    for (int i = 0; i < 200; ++i)
        runtime.post([&] {
            if (std::this_thread::get_id() == caller)
                on_caller = true;
            ++done;
        });
    runtime.wait_idle();
    EXPECT_EQ(done, 200);
    EXPECT_FALSE(on_caller);
}

TEST(TaskRuntime, TasksRunSideBySide)
{
    TaskRuntime runtime(4);
    // Each task waits for the other: this ends only when both run at once.
    std::promise<void> first_started, second_started;
    auto first = first_started.get_future().share();
    auto second = second_started.get_future().share();
    std::atomic<int> done = 0;
    runtime.post([&] {
        first_started.set_value();
        // The 20-second wait bounds the failure case: if only one task ran at a time, the other
        // promise would stay unset, this wait would time out and done would stay below 2 instead
        // of the test hanging.
        if (second.wait_for(20s) == std::future_status::ready)
            ++done;
    });
    runtime.post([&] {
        second_started.set_value();
        if (first.wait_for(20s) == std::future_status::ready)
            ++done;
    });
    runtime.wait_idle();
    EXPECT_EQ(done, 2);
}

TEST(TaskRuntime, ABlockedExecutionDelaysNoTaskAndNoOtherExecution)
{
    // One worker only, so the later task and execution can finish while the first execution blocks
    // only if that blocked execution holds no thread they need.
    TaskRuntime runtime(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> blocked_started = false;
    runtime.spawn_execution([&]() -> asio::awaitable<void> {
        blocked_started = true;
        released.wait(); // holds its own thread, as a script that never ends would
        co_return;
    });
    ASSERT_TRUE(wait_for([&] { return blocked_started.load(); }));

    std::atomic<bool> task_done = false;
    std::atomic<bool> other_done = false;
    runtime.post([&] { task_done = true; });
    runtime.spawn_execution([&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        co_await timer.async_wait(asio::use_awaitable);
        other_done = true;
    });
    EXPECT_TRUE(wait_for([&] { return task_done && other_done; }));
    // The finished one ends its thread just after it set its flag.
    EXPECT_TRUE(wait_for([&] { return runtime.running_executions() == 1; }));

    // Until release is set the first execution cannot finish, so wait_idle comes after it and the
    // count must then be zero.
    release.set_value();
    runtime.wait_idle();
    EXPECT_EQ(runtime.running_executions(), 0u);
}

TEST(TaskRuntime, WaitIdleWaitsForWorkAnExecutionSpawnedOnItsLoop)
{
    TaskRuntime runtime;
    std::atomic<bool> inner_done = false;
    runtime.spawn_execution([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
                co_await timer.async_wait(asio::use_awaitable);
                inner_done = true;
            },
            asio::detached);
        co_return;
    });
    // The detached inner coroutine starts only as its parent returns and ends 50 ms later;
    // wait_idle must also wait for it, or inner_done would still be false.
    runtime.wait_idle();
    EXPECT_TRUE(inner_done);
}

TEST(TaskRuntime, ThrowingWorkIsReportedAndCounted)
{
    TaskRuntime runtime(2);
    std::mutex mutex;
    std::string err;
    // Lines may arrive from worker threads, so appends go through the mutex; only the err stream
    // is kept.
    ConsoleCapture capture([&](ConsoleStream stream, std::string_view line) {
        std::lock_guard lock(mutex);
        if (stream == ConsoleStream::err)
            err.append(line).append("\n");
    });
    runtime.post([] { throw std::runtime_error("task broke"); });
    runtime.spawn_execution([]() -> asio::awaitable<void> {
        throw std::runtime_error("execution broke");
        co_return;
    });
    runtime.wait_idle();
    EXPECT_NE(err.find("task broke"), std::string::npos) << err;
    EXPECT_NE(err.find("execution broke"), std::string::npos) << err;
}
