#pragma once

// Helpers for tests that start real tool-server processes.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fenmarlo::test {

// The test tool server built beside the tests (tools/test-tool-server).
inline std::string test_tool_server()
{
    return FENMARLO_TEST_TOOL_SERVER;
}

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "fenmarlo-tools-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline std::optional<std::string> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Polls `done` until it holds or `timeout` has passed. Generous time-outs only:
// this waits for something to happen, it does not measure how fast.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// True once the process has exited and been collected (its pid no longer exists).
inline bool process_gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// True once the process has exited, collected or not: a server started through a
// wrapper is not our child, and whoever inherits it collects it in its own time.
inline bool process_ended(pid_t pid)
{
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return process_gone(pid);
    auto name_end = stat->rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat->size() && (*stat)[name_end + 2] == 'Z';
}

// The pid a test tool server wrote with --pid-file, once it has.
inline pid_t wait_for_pid_file(const std::string& path)
{
    pid_t pid = -1;
    eventually([&] {
        auto text = read_file(path);
        if (!text || text->empty() || text->back() != '\n')
            return false;
        pid = static_cast<pid_t>(std::stol(*text));
        return true;
    });
    return pid;
}

// Runs a coroutine on an event loop of its own, on this thread, until everything
// on that loop has finished, and gives its result.
template <typename T> T run_on_own_loop(asio::awaitable<T> task)
{
    asio::io_context context;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            out.emplace(std::move(value));
    });
    context.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

} // namespace fenmarlo::test
