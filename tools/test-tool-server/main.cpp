// A small tool server for tests: JSON-RPC, one message per line, on standard input
// and output. Without options it is a well-behaved server with two tools, "echo"
// and "add", that answers every request until its input ends. Options make it
// misbehave in the ways a real server can:
//
//   --error             answer every request with an error (code -32000)
//   --result JSON       answer every request with this result
//   --reply-line TEXT   answer every request with this exact line
//   --crlf              end answers with a carriage return and a line feed
//   --notify            send a log notification before each answer
//   --ping              send a request ("ping", id 7) before each answer and read
//                       one line (the client's answer to it) first
//   --log-line          write a plain text line to standard output before each answer
//   --unknown-id        send a reply with id 5 before each answer
//   --no-answer         read requests, never answer
//   --flood-no-lf FILE  once a request has been read, write bytes without a line
//                       feed until the pipe is closed, then write the number of
//                       bytes written to FILE and exit
//   --flood-notifications BYTES
//                       send about BYTES of log notifications, in lines of 64 KiB,
//                       before each answer
//   --pad-to BYTES      pad each answer with spaces to BYTES before its line end
//   --exit-after-read   exit as soon as the first request has been read
//   --exit-at-once      exit before reading anything
//   --close-input       close standard input at start (before writing --pid-file)
//   --ignore-eof        keep running after standard input has ended
//   --ignore-term       ignore SIGTERM
//   --delay-ms N        wait N milliseconds before each answer
//   --wait-for FILE     wait until FILE exists before each answer
//   --stderr TEXT       write TEXT and a line feed to standard error at start
//   --banner TEXT       write TEXT and a line feed to standard output at start
//   --record FILE       append every byte read from standard input to FILE
//   --pid-file FILE     write the process id to FILE at start
//   --fd-file FILE      write the numbers of the open descriptors to FILE at start

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

using fenmarlo::JsonValue;

namespace {

struct Options {
    bool error = false;
    std::optional<std::string> result;
    std::optional<std::string> reply_line;
    bool crlf = false;
    bool notify = false;
    bool ping = false;
    bool log_line = false;
    bool unknown_id = false;
    bool no_answer = false;
    std::optional<std::string> flood_no_lf;
    long long flood_notifications = 0;
    std::size_t pad_to = 0;
    bool exit_after_read = false;
    bool exit_at_once = false;
    bool close_input = false;
    bool ignore_eof = false;
    bool ignore_term = false;
    int delay_ms = 0;
    std::optional<std::string> wait_for;
    std::optional<std::string> stderr_text;
    std::optional<std::string> banner;
    std::optional<std::string> record_file;
    std::optional<std::string> pid_file;
    std::optional<std::string> fd_file;
};

[[noreturn]] void usage(const char* what)
{
    std::fprintf(stderr, "fenmarlo-test-tool-server: %s\n", what);
    std::exit(2);
}

Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--error")
            o.error = true;
        else if (a == "--result")
            o.result = value();
        else if (a == "--reply-line")
            o.reply_line = value();
        else if (a == "--crlf")
            o.crlf = true;
        else if (a == "--notify")
            o.notify = true;
        else if (a == "--ping")
            o.ping = true;
        else if (a == "--log-line")
            o.log_line = true;
        else if (a == "--unknown-id")
            o.unknown_id = true;
        else if (a == "--no-answer")
            o.no_answer = true;
        else if (a == "--flood-no-lf")
            o.flood_no_lf = value();
        else if (a == "--flood-notifications")
            o.flood_notifications = std::atoll(value().c_str());
        else if (a == "--pad-to")
            o.pad_to = static_cast<std::size_t>(std::atoll(value().c_str()));
        else if (a == "--exit-after-read")
            o.exit_after_read = true;
        else if (a == "--exit-at-once")
            o.exit_at_once = true;
        else if (a == "--close-input")
            o.close_input = true;
        else if (a == "--ignore-eof")
            o.ignore_eof = true;
        else if (a == "--ignore-term")
            o.ignore_term = true;
        else if (a == "--delay-ms")
            o.delay_ms = std::atoi(value().c_str());
        else if (a == "--wait-for")
            o.wait_for = value();
        else if (a == "--stderr")
            o.stderr_text = value();
        else if (a == "--banner")
            o.banner = value();
        else if (a == "--record")
            o.record_file = value();
        else if (a == "--pid-file")
            o.pid_file = value();
        else if (a == "--fd-file")
            o.fd_file = value();
        else
            usage(("unknown option " + a).c_str());
    }
    return o;
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::exit(3);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class Input {
public:
    explicit Input(const Options& o)
    {
        if (o.record_file)
            m_record = ::open(o.record_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }

    // The next line without its line feed; nothing at end of input.
    std::optional<std::string> next_line()
    {
        for (;;) {
            auto lf = m_buffered.find('\n');
            if (lf != std::string::npos) {
                std::string line = m_buffered.substr(0, lf);
                m_buffered.erase(0, lf + 1);
                return line;
            }
            char chunk[4096];
            auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (m_buffered.empty())
                    return std::nullopt;
                return std::exchange(m_buffered, {});
            }
            if (m_record >= 0)
                write_all(m_record, std::string_view(chunk, static_cast<std::size_t>(n)));
            m_buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    std::string m_buffered;
    int m_record = -1;
};

JsonValue tool_list()
{
    return JsonValue::parse(R"({"tools":[
        {"name":"echo","description":"Answers with the text it was given.",
         "inputSchema":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}},
        {"name":"add","description":"Adds two numbers.",
         "inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}},"required":["a","b"]}}
    ]})");
}

JsonValue text_content(std::string text)
{
    return JsonValue{{"content", JsonValue::array({JsonValue{{"type", "text"}, {"text", std::move(text)}}})}};
}

// The result of a tools/call, or nothing for an unknown tool.
std::optional<JsonValue> call_tool(const JsonValue& params)
{
    const JsonValue none = JsonValue::object();
    const JsonValue& args = params.is_object() && params.contains("arguments") ? params["arguments"] : none;
    std::string name = params.is_object() && params.contains("name") && params["name"].is_string()
        ? params["name"].get<std::string>()
        : "";
    if (name == "echo") {
        // The "text" argument, or the whole arguments object as JSON text.
        if (args.is_object() && args.contains("text") && args["text"].is_string())
            return text_content(args["text"].get<std::string>());
        return text_content(fenmarlo::json_compact_text(args));
    }
    if (name == "add") {
        auto number = [&](const char* key) {
            return args.is_object() && args.contains(key) && args[key].is_number() ? args[key] : JsonValue(0);
        };
        JsonValue a = number("a"), b = number("b");
        JsonValue sum = a.is_number_float() || b.is_number_float()
            ? JsonValue(a.get<double>() + b.get<double>())
            : JsonValue(a.get<std::int64_t>() + b.get<std::int64_t>());
        return text_content(fenmarlo::json_compact_text(sum));
    }
    return std::nullopt;
}

std::string error_object(int code, const std::string& message)
{
    std::string out = "{\"code\":" + std::to_string(code) + ",\"message\":";
    fenmarlo::json_append_string(out, message);
    return out + "}";
}

// The answer line (without its end) for one request.
std::string answer(const Options& o, const JsonValue& id, const std::string& method, const JsonValue& params)
{
    std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + fenmarlo::json_compact_text(id) + ",";
    if (o.reply_line)
        return *o.reply_line;
    if (o.error)
        return head + "\"error\":" + error_object(-32000, "Tool server failure") + "}";
    if (o.result)
        return head + "\"result\":" + *o.result + "}";
    if (method == "tools/list")
        return head + "\"result\":" + fenmarlo::json_compact_text(tool_list()) + "}";
    if (method == "tools/call") {
        if (auto result = call_tool(params))
            return head + "\"result\":" + fenmarlo::json_compact_text(*result) + "}";
        std::string name =
            params.is_object() && params.contains("name") ? fenmarlo::json_compact_text(params["name"]) : "";
        return head + "\"error\":" + error_object(-32602, "Unknown tool: " + name) + "}";
    }
    return head + "\"error\":" + error_object(-32601, "Method not found") + "}";
}

void write_file(const std::string& path, const std::string& text);

[[noreturn]] void flood_without_line_feeds(const std::string& count_file)
{
    ::signal(SIGPIPE, SIG_IGN);
    const std::string chunk(65536, 'x');
    long long written = 0;
    for (;;) {
        auto n = ::write(STDOUT_FILENO, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    write_file(count_file, std::to_string(written) + "\n");
    std::exit(0);
}

void flood_notifications(long long bytes, const std::string& end)
{
    const std::string line = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"debug","data":")" +
        std::string(65536, 'n') + "\"}}" + end;
    for (long long sent = 0; sent < bytes; sent += static_cast<long long>(line.size()))
        write_all(STDOUT_FILENO, line);
}

void serve(const Options& o, Input& input)
{
    const std::string end = o.crlf ? "\r\n" : "\n";
    while (auto line = input.next_line()) {
        if (o.exit_after_read)
            std::exit(0);
        if (o.no_answer)
            continue;
        JsonValue request = JsonValue::parse(*line, nullptr, false);
        if (!request.is_object() || !request.contains("id"))
            continue; // notifications and junk get no answer
        std::string method =
            request.contains("method") && request["method"].is_string() ? request["method"].get<std::string>() : "";
        JsonValue params = request.contains("params") ? request["params"] : JsonValue();

        if (o.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
        while (o.wait_for && ::access(o.wait_for->c_str(), F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (o.flood_no_lf)
            flood_without_line_feeds(*o.flood_no_lf);
        flood_notifications(o.flood_notifications, end);
        if (o.log_line)
            write_all(STDOUT_FILENO, "test tool server: handling " + method + "\n");
        if (o.notify)
            write_all(STDOUT_FILENO,
                R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"working"}})" +
                    end);
        if (o.unknown_id)
            write_all(STDOUT_FILENO, R"({"jsonrpc":"2.0","id":5,"result":{"content":"not yours"}})" + end);
        if (o.ping) {
            write_all(STDOUT_FILENO, R"({"jsonrpc":"2.0","id":7,"method":"ping"})" + end);
            if (!input.next_line())
                return;
        }
        std::string reply = answer(o, request["id"], method, params);
        if (reply.size() < o.pad_to)
            reply.resize(o.pad_to, ' ');
        write_all(STDOUT_FILENO, reply + end);
    }
}

void write_file(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    write_all(fd, text);
    ::close(fd);
}

// The descriptors open at start, e.g. "0 1 2".
std::string open_descriptors()
{
    std::string out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return out;
    std::vector<int> fds;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir))
            fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds)
        out += (out.empty() ? "" : " ") + std::to_string(fd);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    Options o = parse_options(argc, argv);
    if (o.fd_file)
        write_file(*o.fd_file, open_descriptors());
    if (o.ignore_term)
        ::signal(SIGTERM, SIG_IGN);
    if (o.close_input)
        ::close(STDIN_FILENO);
    if (o.pid_file)
        write_file(*o.pid_file, std::to_string(::getpid()) + "\n");
    if (o.stderr_text)
        write_all(STDERR_FILENO, *o.stderr_text + "\n");
    if (o.banner)
        write_all(STDOUT_FILENO, *o.banner + "\n");
    if (o.exit_at_once)
        return 0;

    Input input(o);
    serve(o, input);
    if (o.ignore_eof)
        for (;;)
            ::pause();
    return 0;
}
