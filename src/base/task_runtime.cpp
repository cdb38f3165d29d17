#include "base/task_runtime.h"

#include "base/console.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <exception>
#include <thread>

namespace fenmarlo {

namespace {

// What the worker pool and the execution threads report back. Execution threads
// are detached, so they share it rather than point into the runtime.
struct Activity {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t tasks = 0;
    std::size_t executions = 0;

    void begin(std::size_t& counter)
    {
        std::lock_guard lock(mutex);
        ++counter;
    }
    void end(std::size_t& counter)
    {
        std::lock_guard lock(mutex);
        --counter;
        if (tasks == 0 && executions == 0)
            idle.notify_all();
    }
};

void report_escaped(std::exception_ptr error, const char* where)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        print_stderr(std::string("Unexpected failure in ") + where + ": " + e.what());
    } catch (...) {
        print_stderr(std::string("Unexpected failure in ") + where);
    }
}

} // namespace

struct TaskRuntime::Impl {
    explicit Impl(std::size_t threads) : pool(threads == 0 ? 1 : threads) {}

    std::shared_ptr<Activity> activity = std::make_shared<Activity>();
    asio::thread_pool pool;
};

TaskRuntime::TaskRuntime(std::size_t command_threads) : m_impl(std::make_unique<Impl>(command_threads))
{
}

// Waits for the posted tasks, so it must not run on one of the workers (the
// application that owns the runtime outlives its tasks). Executions keep running
// on their own threads until they end (each holds what it needs); the process may
// end before they do.
TaskRuntime::~TaskRuntime()
{
    m_impl->pool.join();
}

void TaskRuntime::post(std::function<void()> task)
{
    auto activity = m_impl->activity;
    activity->begin(activity->tasks);
    asio::post(m_impl->pool, [activity, task = std::move(task)]() mutable {
        try {
            // Destroyed before the task counts as done, so that whoever waited for
            // idle may drop the last reference to what the task captured.
            auto owned = std::move(task);
            owned();
        } catch (...) {
            report_escaped(std::current_exception(), "a command task");
        }
        activity->end(activity->tasks);
    });
}

void TaskRuntime::spawn_execution(std::function<asio::awaitable<void>()> task)
{
    auto activity = m_impl->activity;
    activity->begin(activity->executions);
    std::thread([activity, task = std::move(task)]() mutable {
        try {
            asio::io_context context;
            asio::co_spawn(context, std::move(task), [](std::exception_ptr error) {
                if (error)
                    report_escaped(error, "a flow execution");
            });
            context.run();
        } catch (...) {
            report_escaped(std::current_exception(), "a flow execution");
        }
        activity->end(activity->executions);
    }).detach();
}

void TaskRuntime::wait_idle()
{
    auto& activity = *m_impl->activity;
    std::unique_lock lock(activity.mutex);
    activity.idle.wait(lock, [&] { return activity.tasks == 0 && activity.executions == 0; });
}

std::size_t TaskRuntime::running_executions() const
{
    auto& activity = *m_impl->activity;
    std::lock_guard lock(activity.mutex);
    return activity.executions;
}

} // namespace fenmarlo
