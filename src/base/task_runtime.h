#pragma once

// The shared task runtime.
//
// Command bodies are short and synchronous: they run on a fixed pool of worker
// threads. A flow execution can run for as long as its flow keeps producing values
// and a script node can loop for ever, so each execution gets a thread and an
// event loop of its own: it never holds a worker that commands or other runs need.
// The execution's coroutine, its timers and the readers of its tool-server
// connections all run on that execution's own event loop.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace fenmarlo {

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t command_threads = 4);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Runs a command task on the worker pool and drops its handle.
    void post(std::function<void()> task);

    // Starts a detached execution on a thread and event loop of its own. The thread
    // ends when the coroutine and everything it spawned on that loop have finished.
    void spawn_execution(std::function<asio::awaitable<void>()> task);

    // Blocks until no posted task and no execution is running.
    void wait_idle();

    std::size_t running_executions() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace fenmarlo
