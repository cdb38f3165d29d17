#pragma once

// The connection to one tool-server process: it starts the process, writes one
// JSON-RPC request line to its standard input and reads the reply from its
// standard output. One connection, one process, one request; no initialization
// exchange.
//
// Calling order: mcp_client_open, start mcp_client_listen as a background task
// (co_spawn ... detached), one mcp_client_request, then end the connection (end()
// or destruction). Ending closes the process's standard input and our end of its
// output; the process itself is left to the child reaper (child_process.h), which
// collects it and ends it if it keeps running.
//
// Works on any executor, also a multi-threaded one: the connection's own I/O runs
// on a strand of it. A connection must not outlive the execution context it was
// opened on.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "base/result.h"

namespace fenmarlo {

// The longest line a tool server may send, without its line feed. Tool answers are
// far smaller; a server past it is flooding, and the connection gives up on it.
inline constexpr std::size_t max_server_line_bytes = std::size_t{64} << 20;

namespace detail {
struct ConnectionState;
}

class ToolServerConnection {
public:
    explicit ToolServerConnection(std::shared_ptr<detail::ConnectionState> state);
    ToolServerConnection(ToolServerConnection&&) noexcept = default;
    ToolServerConnection& operator=(ToolServerConnection&& other) noexcept;
    ToolServerConnection(const ToolServerConnection&) = delete;
    ToolServerConnection& operator=(const ToolServerConnection&) = delete;
    ~ToolServerConnection();

    // Stops the reader and closes both pipes; idempotent. Never blocks.
    void end();

    // The most bytes the reader's line buffer has reserved so far; 0 once the
    // connection has ended.
    std::size_t reader_buffer_peak() const;

private:
    friend asio::awaitable<void> mcp_client_listen(const ToolServerConnection& connection);
    friend asio::awaitable<Result<JsonValue>> mcp_client_request(const ToolServerConnection& connection,
        std::string method, std::optional<JsonValue> params, std::chrono::milliseconds timeout);

    std::shared_ptr<detail::ConnectionState> m_state;
    pid_t m_pid = -1;
};

// Starts `command` with `args` and `env` added to the application's environment;
// fails with the operating system's text, e.g. "No such file or directory (os error
// 2)". Nothing is written to the process yet.
Result<ToolServerConnection> mcp_client_open(const asio::any_io_executor& executor, const std::string& command,
    const std::vector<std::string>& args, const std::unordered_map<std::string, std::string>& env);

// The reader: hands replies to the waiting request, answers the server's own
// requests with "Method not found: <method>", ignores notifications. It ends at end
// of output ("Tool server closed its output before answering"), on an unreadable
// line ("Tool server sent a line that is not a JSON-RPC message: <the line, cut at
// 200 characters>"), on a line longer than max_server_line_bytes ("Tool server
// sent a line longer than 64 MiB"), on a read error or a failed answer (the
// operating system's text); then the request waiting, or made later, fails at once
// with that text. It ends silently when the connection ends. The returned task
// keeps what it needs alive.
asio::awaitable<void> mcp_client_listen(const ToolServerConnection& connection);

// Sends one request and waits for its reply, at most `timeout` from the moment the
// line has been written (and at most `timeout` for writing it). Answers the reply's
// result, or "Request timed out" (the server is there and silent), "Request
// failed: <error>", the text the reader ended with, or the failed write's
// operating-system text. The connection must stay open until this has returned.
asio::awaitable<Result<JsonValue>> mcp_client_request(const ToolServerConnection& connection, std::string method,
    std::optional<JsonValue> params, std::chrono::milliseconds timeout);

// For the end of the application: on every connection, open now or opened
// later, the request waiting for its reply or still being written, and every
// request made later, fails at once with `text`. A run waiting on a silent
// server would otherwise hold the exit for up to its time-out. There is no way
// back.
void mcp_client_stop_all(const std::string& text);

} // namespace fenmarlo
