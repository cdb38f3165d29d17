#include "tools/mcp_client.h"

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

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "tools/child_process.h"
#include "tools/mcp_message.h"

namespace fenmarlo {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The one-shot slot through which the reader hands a reply to the waiting request,
// or the time-out or the reader's end its error text.
using ReplySlot = asio::experimental::concurrent_channel<void(asio::error_code, Result<Reply>)>;

// The output reader reads this much at a time.
constexpr std::size_t read_chunk_bytes = 8192;

std::string os_text(const asio::error_code& ec)
{
    if (ec.category() == asio::system_category())
        return os_error_text(ec.value());
    return ec.message();
}

} // namespace

namespace detail {

struct ConnectionState {
    ConnectionState(const asio::any_io_executor& executor, ChildProcess child)
        : strand(asio::make_strand(executor))
        , input(strand, child.stdin_writer.release())
        , output(strand, child.stdout_reader.release())
        , pid(child.pid)
        , write_token(strand, 1)
    {
        write_token.try_send(asio::error_code{}, true);
    }

    ~ConnectionState() { child_release(pid); }

    // Every operation on the two pipes runs here, so ending the connection from
    // any thread cannot race with the reader or a write.
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor input; // the process's standard input
    asio::posix::stream_descriptor output; // the process's standard output
    pid_t pid;

    std::atomic<std::uint64_t> request_counter{0};
    std::mutex pending_mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> pending_requests;
    // Why the reader ended on its own, once it has (under pending_mutex): no reply
    // can come any more, so every request waiting then, or made later, fails with
    // it at once.
    std::optional<std::string> reader_end;

    // The largest line buffer the reader has had, in bytes.
    std::atomic<std::size_t> buffer_peak{0};

    // Set on the strand by mcp_client_stop_all, with its text: no message is
    // written any more.
    std::optional<std::string> stopped;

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
asio::awaitable<Result<void>> write_message(
    std::shared_ptr<ConnectionState> s, std::string line, std::optional<std::chrono::milliseconds> limit)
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
    // Checked in the strand step that starts the write: a stop comes either
    // before it or while the write is under way, and then cancels it.
    if (!*timed_out && !s->stopped)
        std::tie(ec, std::ignore) = co_await asio::async_write(s->input, asio::buffer(line), use_tuple);
    s->write_token.try_send(asio::error_code{}, true);
    guard.cancel();
    if (s->stopped)
        co_return make_error(*s->stopped);
    if (*timed_out)
        co_return make_error("Request timed out");
    if (ec)
        co_return make_error(os_text(ec));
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
    slot->try_send(asio::error_code{}, Result<Reply>(std::move(reply)));
}

// The reader has ended on its own: everything that waits for a reply fails with
// `text`, and so does every later request.
void fail_pending(ConnectionState& s, const std::string& text)
{
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting;
    {
        std::lock_guard lock(s.pending_mutex);
        s.reader_end = text;
        waiting.swap(s.pending_requests);
    }
    for (auto& [id, slot] : waiting)
        slot->try_send(asio::error_code{}, Result<Reply>(make_error(text)));
}

// Why the reader ends; nothing while it goes on.
using ReaderEnd = std::optional<std::string>;

ReaderEnd unreadable_line(std::string_view line)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return "Tool server sent a line that is not a JSON-RPC message: " + utf8_display_text(line, 200);
}

ReaderEnd line_too_long()
{
    return "Tool server sent a line longer than " + std::to_string(max_server_line_bytes >> 20) + " MiB";
}

asio::awaitable<ReaderEnd> handle_line(const std::shared_ptr<ConnectionState>& s, std::string_view line)
{
    auto message = read_message_line(line);
    if (!message)
        co_return unreadable_line(line);
    if (auto* reply = std::get_if<Reply>(&*message)) {
        deliver_reply(*s, std::move(*reply));
        co_return std::nullopt;
    }
    if (auto* request = std::get_if<ServerRequest>(&*message)) {
        auto written = co_await write_message(s, method_not_found_line(request->id, request->method), std::nullopt);
        if (!written.ok())
            co_return written.error();
        co_return std::nullopt;
    }
    co_return std::nullopt; // notifications are ignored
}

// Up to this size the line buffer doubles as it fills.
constexpr std::size_t stepwise_growth_bytes = std::size_t{1} << 20;

// Room for `more` bytes in the line buffer, which never grows beyond the longest
// line allowed and one read. Past stepwise_growth_bytes it takes all of that at
// once: the system backs so large a block with memory only as it is filled, and
// a long line is never held twice while it moves to a larger block. (A vector:
// std::string's reserve may double what it is asked for.)
void make_room(ConnectionState& s, std::vector<char>& buffered, std::size_t more)
{
    std::size_t needed = buffered.size() + more;
    if (needed <= buffered.capacity())
        return;
    std::size_t room = std::max(needed, buffered.capacity() * 2);
    buffered.reserve(room > stepwise_growth_bytes ? max_server_line_bytes + read_chunk_bytes : room);
    if (buffered.capacity() > s.buffer_peak.load())
        s.buffer_peak.store(buffered.capacity());
}

// On the strand. Ends with nothing when the connection was ended from our side.
asio::awaitable<ReaderEnd> read_loop(std::shared_ptr<ConnectionState> s)
{
    std::array<char, read_chunk_bytes> chunk;
    std::vector<char> buffered;
    auto text = [&] { return std::string_view(buffered.data(), buffered.size()); };
    std::size_t start = 0; // first byte of the line being assembled
    std::size_t scanned = 0; // bytes after `start` known to hold no line feed
    for (;;) {
        auto line_feed = text().find('\n', start + scanned);
        if (line_feed != std::string_view::npos) {
            if (line_feed - start > max_server_line_bytes)
                co_return line_too_long();
            auto line = text().substr(start, line_feed + 1 - start);
            if (auto end = co_await handle_line(s, line))
                co_return end;
            start = line_feed + 1;
            scanned = 0;
            continue;
        }
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
        scanned = buffered.size();
        if (buffered.size() > max_server_line_bytes)
            co_return line_too_long();
        auto [ec, n] = co_await s->output.async_read_some(asio::buffer(chunk), use_tuple);
        make_room(*s, buffered, n);
        buffered.insert(buffered.end(), chunk.data(), chunk.data() + n);
        if (!ec)
            continue;
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
            co_return std::nullopt;
        if (ec != asio::error::eof)
            co_return os_text(ec);
        // At end of output a last line without its line feed still counts.
        if (buffered.size() > max_server_line_bytes)
            co_return line_too_long();
        if (!buffered.empty())
            if (auto end = co_await handle_line(s, text()))
                co_return end;
        co_return "Tool server closed its output before answering";
    }
}

// On the strand.
asio::awaitable<void> reader(std::shared_ptr<ConnectionState> s)
{
    auto end = co_await read_loop(s);
    if (!end)
        co_return;
    // Whatever the server still writes goes nowhere: a flood stops here.
    asio::error_code ignored;
    s->output.close(ignored);
    fail_pending(*s, *end);
}

// The requests under way, for mcp_client_stop_all. Never destroyed: threads
// still running at exit may make one.
struct RequestsUnderWay {
    struct Entry {
        std::shared_ptr<ConnectionState> connection;
        std::shared_ptr<ReplySlot> slot;
    };
    std::mutex mutex;
    std::unordered_map<ReplySlot*, Entry> requests;
    std::optional<std::string> stopped;

    static RequestsUnderWay& instance()
    {
        static auto* requests = new RequestsUnderWay;
        return *requests;
    }
};

// Entered for the whole of one request. While a request is entered, it waits on
// its connection's strand or its slot, and that work keeps the execution
// context of both alive: a stop made meanwhile may post to them.
class RequestUnderWay {
public:
    RequestUnderWay(std::shared_ptr<ConnectionState> connection, std::shared_ptr<ReplySlot> slot) : m_key(slot.get())
    {
        auto& all = RequestsUnderWay::instance();
        std::lock_guard lock(all.mutex);
        m_stopped = all.stopped;
        if (!m_stopped)
            all.requests.emplace(m_key, RequestsUnderWay::Entry{std::move(connection), std::move(slot)});
    }
    ~RequestUnderWay()
    {
        auto& all = RequestsUnderWay::instance();
        std::lock_guard lock(all.mutex);
        all.requests.erase(m_key);
    }
    RequestUnderWay(const RequestUnderWay&) = delete;
    RequestUnderWay& operator=(const RequestUnderWay&) = delete;

    // The stop's text when the request came after it.
    const std::optional<std::string>& stopped() const { return m_stopped; }

private:
    ReplySlot* m_key;
    std::optional<std::string> m_stopped;
};

asio::awaitable<void> listen_on_strand(std::shared_ptr<ConnectionState> s)
{
    if (!s)
        co_return;
    co_await asio::co_spawn(s->strand, reader(s), asio::use_awaitable);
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

std::size_t ToolServerConnection::reader_buffer_peak() const
{
    return m_state ? m_state->buffer_peak.load() : 0;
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
    const std::vector<std::string>& args, const std::unordered_map<std::string, std::string>& env)
{
    auto child = TRY(spawn_child(command, args, env));
    return ToolServerConnection(std::make_shared<ConnectionState>(executor, std::move(child)));
}

asio::awaitable<void> mcp_client_listen(const ToolServerConnection& connection)
{
    return listen_on_strand(connection.m_state);
}

asio::awaitable<Result<JsonValue>> mcp_client_request(const ToolServerConnection& connection, std::string method,
    std::optional<JsonValue> params, std::chrono::milliseconds timeout)
{
    auto state = connection.m_state;
    if (!state)
        co_return make_error(os_error_text(EBADF));
    auto executor = co_await asio::this_coro::executor;

    auto id = state->request_counter.fetch_add(1);
    auto slot = std::make_shared<ReplySlot>(executor, 1);
    std::optional<std::string> reader_end;
    {
        // Entered before the line goes out, so an immediate reply finds it.
        std::lock_guard lock(state->pending_mutex);
        reader_end = state->reader_end;
        if (!reader_end)
            state->pending_requests[id] = slot;
    }
    if (reader_end)
        co_return make_error(std::move(*reader_end));
    RequestUnderWay under_way(state, slot);
    if (under_way.stopped())
        co_return make_error(*under_way.stopped());

    auto written = co_await asio::co_spawn(
        state->strand, write_message(state, request_line(id, method, params), timeout), asio::use_awaitable);
    if (!written.ok())
        co_return std::move(written).take_error();

    // The time-out counts from here, once the line is out.
    asio::steady_timer deadline(executor, timeout);
    deadline.async_wait([slot](asio::error_code ec) {
        if (!ec)
            slot->try_send(asio::error_code{}, Result<Reply>(make_error("Request timed out")));
    });
    auto [ec, reply] = co_await slot->async_receive(use_tuple);
    deadline.cancel();
    if (ec)
        co_return make_error("Request timed out");
    if (!reply.ok())
        co_return std::move(reply).take_error();
    if (reply->result)
        co_return std::move(*reply->result);
    co_return make_error("Request failed: " + reply_error_diagnostic_text(reply->error));
}

void mcp_client_stop_all(const std::string& text)
{
    auto& all = RequestsUnderWay::instance();
    // Held while the requests are told, so none of them can end (and with it,
    // maybe, the context it runs on) before it has been.
    std::lock_guard lock(all.mutex);
    if (all.stopped)
        return;
    all.stopped = text;
    for (const auto& [key, request] : all.requests) {
        // Posted, never run here: the reply slot wakes its waiter on the
        // waiter's own executor, and the strand stops a write under way.
        request.slot->try_send(asio::error_code{}, Result<Reply>(make_error(text)));
        asio::post(request.connection->strand, [connection = request.connection, text] {
            connection->stopped = text;
            asio::error_code ignored;
            connection->input.cancel(ignored);
        });
    }
}

} // namespace fenmarlo
