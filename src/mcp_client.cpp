#include "mcp_client.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "child_process.h"
#include "mcp_message.h"

namespace fenmarlo {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The one-shot slot through which the reader hands a reply to the waiting request;
// nothing in it means the request's time-out has passed.
using ReplySlot = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<Reply>)>;

std::string write_error_text(const asio::error_code& ec)
{
    if (ec.category() == asio::system_category())
        return os_error_text(ec.value());
    return ec.message();
}

} // namespace

namespace detail {

struct ConnectionState {
    ConnectionState(const asio::any_io_executor& executor, ChildProcess child)
        : strand(asio::make_strand(executor)),
          input(strand, child.stdin_writer.release()),
          output(strand, child.stdout_reader.release()),
          pid(child.pid),
          write_token(strand, 1)
    {
        write_token.try_send(asio::error_code{}, true);
    }

    ~ConnectionState() { child_release(pid); }

    // Every operation on the two pipes runs here, so ending the connection from
    // any thread cannot race with the reader or a write.
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor input;  // the process's standard input
    asio::posix::stream_descriptor output; // the process's standard output
    pid_t pid;

    std::atomic<std::uint64_t> request_counter{0};
    std::mutex pending_mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> pending_requests;

    // The writer's lock: whoever holds the one token writes one whole message. An
    // async write is made of several system writes, so the request line and the
    // reader's answers must not overlap.
    asio::experimental::channel<void(asio::error_code, bool)> write_token;
};

} // namespace detail

using detail::ConnectionState;

namespace {

// On the strand. Writes one whole message; asio writes straight to the pipe, so a
// completed write is a flushed one. With a `limit`, a write still not done by then
// is abandoned and reported as timed out.
asio::awaitable<Result<void>> write_message(std::shared_ptr<ConnectionState> s, std::string line,
                                            std::optional<std::chrono::milliseconds> limit)
{
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer guard(s->strand);
    if (limit) {
        guard.expires_after(*limit);
        guard.async_wait([s, timed_out](asio::error_code ec) {
            if (ec)
                return;
            *timed_out = true;
            asio::error_code ignored;
            s->input.cancel(ignored);
        });
    }
    co_await s->write_token.async_receive(use_tuple);
    asio::error_code ec;
    if (!*timed_out)
        std::tie(ec, std::ignore) = co_await asio::async_write(s->input, asio::buffer(line), use_tuple);
    s->write_token.try_send(asio::error_code{}, true);
    guard.cancel();
    if (*timed_out)
        co_return make_error("Request timed out");
    if (ec)
        co_return make_error(write_error_text(ec));
    co_return Result<void>{};
}

void deliver_reply(ConnectionState& s, Reply reply)
{
    std::shared_ptr<ReplySlot> slot;
    {
        std::lock_guard lock(s.pending_mutex);
        auto it = s.pending_requests.find(reply.id);
        if (it == s.pending_requests.end())
            return; // nobody asked for this id
        slot = std::move(it->second);
        s.pending_requests.erase(it);
    }
    slot->try_send(asio::error_code{}, std::optional<Reply>(std::move(reply)));
}

// False when the reader has to end.
asio::awaitable<bool> handle_line(const std::shared_ptr<ConnectionState>& s, std::string_view line)
{
    auto message = read_message_line(line);
    if (!message)
        co_return false;
    if (auto* reply = std::get_if<Reply>(&*message)) {
        deliver_reply(*s, std::move(*reply));
        co_return true;
    }
    if (auto* request = std::get_if<ServerRequest>(&*message)) {
        auto written = co_await write_message(s, method_not_found_line(request->id, request->method), std::nullopt);
        co_return written.ok();
    }
    co_return true; // notifications are ignored
}

// On the strand.
asio::awaitable<void> read_loop(std::shared_ptr<ConnectionState> s)
{
    std::array<char, 8192> chunk;
    std::string buffered;
    std::size_t start = 0;   // first byte of the line being assembled
    std::size_t scanned = 0; // bytes after `start` known to hold no line feed
    for (;;) {
        auto line_feed = buffered.find('\n', start + scanned);
        if (line_feed != std::string::npos) {
            auto line = std::string_view(buffered).substr(start, line_feed + 1 - start);
            if (!co_await handle_line(s, line))
                co_return;
            start = line_feed + 1;
            scanned = 0;
            continue;
        }
        buffered.erase(0, start);
        start = 0;
        scanned = buffered.size();
        auto [ec, n] = co_await s->output.async_read_some(asio::buffer(chunk), use_tuple);
        buffered.append(chunk.data(), n);
        if (!ec)
            continue;
        // At end of output a last line without its line feed still counts.
        if (ec == asio::error::eof && !buffered.empty())
            co_await handle_line(s, buffered);
        co_return;
    }
}

asio::awaitable<void> listen_on_strand(std::shared_ptr<ConnectionState> s)
{
    if (!s)
        co_return;
    co_await asio::co_spawn(s->strand, read_loop(s), asio::use_awaitable);
}

} // namespace

ToolServerConnection::ToolServerConnection(std::shared_ptr<detail::ConnectionState> state)
    : m_state(std::move(state)), m_pid(m_state->pid)
{
}

ToolServerConnection& ToolServerConnection::operator=(ToolServerConnection&& other) noexcept
{
    if (this != &other) {
        end();
        m_state = std::move(other.m_state);
        m_pid = other.m_pid;
    }
    return *this;
}

ToolServerConnection::~ToolServerConnection()
{
    end();
}

void ToolServerConnection::end()
{
    auto state = std::move(m_state);
    if (!state)
        return;
    auto strand = state->strand;
    // Closing cancels the reader's pending read and any pending write; the process
    // reads end of input. Whatever the reader still holds goes with it.
    asio::post(strand, [state = std::move(state)] {
        asio::error_code ignored;
        state->input.close(ignored);
        state->output.close(ignored);
    });
    child_release(m_pid);
}

Result<ToolServerConnection> mcp_client_open(const asio::any_io_executor& executor, const std::string& command,
                                             const std::vector<std::string>& args,
                                             const std::unordered_map<std::string, std::string>& env)
{
    auto child = TRY(spawn_child(command, args, env));
    return ToolServerConnection(std::make_shared<ConnectionState>(executor, std::move(child)));
}

asio::awaitable<void> mcp_client_listen(const ToolServerConnection& connection)
{
    return listen_on_strand(connection.m_state);
}

asio::awaitable<Result<JsonValue>> mcp_client_request(const ToolServerConnection& connection, std::string method,
                                                      std::optional<JsonValue> params,
                                                      std::chrono::milliseconds timeout)
{
    auto state = connection.m_state;
    if (!state)
        co_return make_error(os_error_text(EBADF));
    auto executor = co_await asio::this_coro::executor;

    auto id = state->request_counter.fetch_add(1);
    auto slot = std::make_shared<ReplySlot>(executor, 1);
    {
        // Entered before the line goes out, so an immediate reply finds it.
        std::lock_guard lock(state->pending_mutex);
        state->pending_requests[id] = slot;
    }

    auto written = co_await asio::co_spawn(state->strand, write_message(state, request_line(id, method, params), timeout),
                                           asio::use_awaitable);
    if (!written.ok())
        co_return std::move(written).take_error();

    // The time-out counts from here, once the line is out.
    asio::steady_timer deadline(executor, timeout);
    deadline.async_wait([slot](asio::error_code ec) {
        if (!ec)
            slot->try_send(asio::error_code{}, std::optional<Reply>());
    });
    auto [ec, reply] = co_await slot->async_receive(use_tuple);
    deadline.cancel();
    if (ec || !reply)
        co_return make_error("Request timed out");
    if (reply->result)
        co_return std::move(*reply->result);
    co_return make_error("Request failed: " + reply_error_diagnostic_text(reply->error));
}

} // namespace fenmarlo
