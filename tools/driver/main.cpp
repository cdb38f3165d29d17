// The core without a window, for integration tests and benchmarks.
//
//   fenmarlo-driver --data-dir DIR --replies FILE [--dialog ok|cancel] [--save-delay MS]
//
// Runs the core on "store.json" in DIR. First it runs the store initialisation as
// the application does at start; its reset question is answered as --dialog says
// (and written to FILE as {"dialog":{"title":...,"message":...,"answer":...}});
// without the option a question ends the driver with status 1. When the
// initialisation asks the application to end, the driver ends with that status
// without reading any call. Reads one call per line on standard input,
// {"id": ..., "cmd": "name", "args": {...}} ("args" may be absent), and dispatches
// it as the shell would. Writes to FILE one line per answer, {"id":...,"ok":ANSWER}
// or {"id":...,"err":"text"}, and one line per event, {"event":"...","payload":...},
// the answer and payload texts inserted as they are (the store's own events among
// them: "store-save-failed" when saves begin to fail, which are then tried again
// by themselves, and "store-saved" with {} when one succeeds again). A line {"sync": true} waits
// until every earlier call is answered and no execution runs. At the end of input
// it waits likewise, saves pending store changes and exits with the status of the
// first exit request, else 0; when the store cannot be saved then, it says so on
// standard error and exits with 1. --save-delay sets how long a store change waits
// before it is saved (100 ms, as in the application, by default; a steady stream
// of changes is saved within the longer of it and 1 s). While it runs
// it holds the store's lock: a second driver or window on the same directory is
// refused. Standard output and error carry the core's own lines.

#include "base/console.h"
#include "headless/headless_app.h"
#include "commands/command_dispatcher.h"
#include "store/store_init.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

namespace fenmarlo {
namespace {

struct DriverOptions {
    std::filesystem::path data_dir;
    std::filesystem::path replies;
    // The answer to the store's reset question; none: a question is an error.
    std::optional<bool> dialog_ok;
    std::chrono::milliseconds save_delay{100};
};

Result<DriverOptions> parse_options(int argc, char** argv)
{
    DriverOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return make_error("missing value for " + std::string(arg));
        if (arg == "--data-dir")
            options.data_dir = argv[++i];
        else if (arg == "--replies")
            options.replies = argv[++i];
        else if (arg == "--dialog") {
            std::string_view answer = argv[++i];
            if (answer != "ok" && answer != "cancel")
                return make_error("--dialog takes ok or cancel");
            options.dialog_ok = answer == "ok";
        } else if (arg == "--save-delay") {
            std::string_view text = argv[++i];
            long long ms = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
            if (error != std::errc() || end != text.data() + text.size() || ms < 0)
                return make_error("--save-delay takes a number of milliseconds");
            options.save_delay = std::chrono::milliseconds(ms);
        } else
            return make_error("unknown option " + std::string(arg));
    }
    if (options.data_dir.empty() || options.replies.empty())
        return make_error("--data-dir and --replies are required");
    return options;
}

// Whole lines to the replies file, from any thread, each one written at once so
// that a reader sees every answer given so far. A line is written from its
// pieces in place with one gathering write: an event's payload, which may be
// megabytes, is never copied on its way into the file.
class ReplyFile {
public:
    explicit ReplyFile(const std::filesystem::path& path)
        : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666))
    {
    }
    ~ReplyFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReplyFile(const ReplyFile&) = delete;
    ReplyFile& operator=(const ReplyFile&) = delete;

    bool is_open() const { return m_fd >= 0; }

    void write_line(std::string_view line) { write_pieces({line, "\n"}); }

    // The pieces one after the other, as one line of the file.
    void write_pieces(const std::vector<std::string_view>& pieces)
    {
        std::vector<iovec> parts;
        parts.reserve(pieces.size());
        for (std::string_view piece : pieces)
            if (!piece.empty())
                parts.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
        std::lock_guard lock(m_mutex);
        write_all(parts);
    }

private:
    void write_all(std::vector<iovec>& parts)
    {
        std::size_t first = 0;
        while (first < parts.size()) {
            int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
            ssize_t written = ::writev(m_fd, parts.data() + first, count);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                // The line is given up, as a failed write always was.
                return;
            }
            // A short write leaves the rest of the line to the next round.
            auto left = static_cast<std::size_t>(written);
            while (first < parts.size() && left >= parts[first].iov_len)
                left -= parts[first++].iov_len;
            if (left > 0) {
                parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
            }
        }
    }

    std::mutex m_mutex;
    int m_fd;
};

std::string answer_line(const JsonValue& id, const Result<std::string>& answer)
{
    std::string line = "{\"id\":";
    json_append_compact(line, id);
    if (answer.ok()) {
        line += ",\"ok\":";
        line += answer.value();
    } else {
        line += ",\"err\":";
        json_append_string(line, answer.error());
    }
    line += '}';
    return line;
}

// {"event":NAME,"payload":PAYLOAD}, the payload's bytes written where they lie.
void write_event_line(ReplyFile& replies, std::string_view name, const EventPayload& payload)
{
    std::string head = "{\"event\":";
    json_append_string(head, name);
    head += ",\"payload\":";
    std::vector<std::string_view> pieces{head};
    for (std::string_view piece : payload.pieces())
        pieces.push_back(piece);
    pieces.push_back("}\n");
    replies.write_pieces(pieces);
}

bool answer_question(ReplyFile& replies, std::optional<bool> answer, std::string_view title, std::string_view message)
{
    if (!answer) {
        print_stderr("fenmarlo-driver: the store initialisation asks \"" + std::string(title) +
            "\": " + std::string(message) + " Start the driver with --dialog ok or --dialog cancel to answer.");
        // Nothing has been written yet; leave the store file as it is.
        std::_Exit(1);
    }
    std::string line = "{\"dialog\":{\"title\":";
    json_append_string(line, title);
    line += ",\"message\":";
    json_append_string(line, message);
    line += *answer ? ",\"answer\":\"ok\"}}" : ",\"answer\":\"cancel\"}}";
    replies.write_line(line);
    return *answer;
}

class Driver {
public:
    Driver(const DriverOptions& options, ReplyFile& replies)
        : m_replies(replies)
        , m_app(HeadlessApp::create({
              .data_dir = options.data_dir,
              .save_delay = options.save_delay,
              .max_save_delay = std::max(options.save_delay, std::chrono::milliseconds(1000)),
              .on_event = [&replies](std::string_view name,
                              const EventPayload& payload) { write_event_line(replies, name, payload); },
              .ask_ok_cancel =
                  [&replies, answer = options.dialog_ok](std::string_view title, std::string_view message) {
                      return answer_question(replies, answer, title, message);
                  },
          }))
    {
    }

    // The store initialisation, as at the application's start. False when it asked
    // the application to end.
    bool initialize()
    {
        initialize_store(*m_app);
        return !m_app->exit_status();
    }

    void handle_line(std::string_view text)
    {
        if (text.find_first_not_of(" \t\r") == std::string_view::npos)
            return;
        auto parsed = json_parse_text(text);
        if (!parsed || !parsed->is_object()) {
            print_stderr("fenmarlo-driver: not a call object: " + std::string(text));
            return;
        }
        JsonValue& line = parsed.value();
        if (line.contains("sync") && line["sync"] == true) {
            wait_until_idle();
            return;
        }
        JsonValue id = line.contains("id") ? line["id"] : JsonValue();
        if (!line.contains("cmd") || !line["cmd"].is_string()) {
            m_replies.write_line(answer_line(id, make_error("fenmarlo-driver: the call has no \"cmd\" text")));
            return;
        }
        std::string name = line["cmd"].get<std::string>();
        dispatch(std::move(id), std::move(name), line.contains("args") ? std::move(line["args"]) : JsonValue::object());
    }

    // Every call answered and no execution running.
    void wait_until_idle()
    {
        {
            std::unique_lock lock(m_mutex);
            m_answered.wait(lock, [&] { return m_unanswered == 0; });
        }
        m_app->runtime().wait_idle();
    }

    int finish()
    {
        wait_until_idle();
        if (auto saved = m_app->flush_stores(); !saved) {
            print_stderr("Changes could not be saved: " + saved.error());
            return 1;
        }
        return m_app->exit_status().value_or(0);
    }

private:
    void dispatch(JsonValue id, std::string name, JsonValue args)
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_unanswered;
        }
        auto answer = [this, id](const Result<std::string>& result) {
            m_replies.write_line(answer_line(id, result));
            std::lock_guard lock(m_mutex);
            --m_unanswered;
            m_answered.notify_all();
        };
        std::string not_found = command_not_found_text(name);
        bool handled = dispatch_command(CommandCall{
            .name = std::move(name),
            .args = std::move(args),
            .app = m_app,
            .reply = [answer](Result<std::string> result) { answer(result); },
        });
        if (!handled)
            answer(make_error(not_found));
    }

    ReplyFile& m_replies;
    std::shared_ptr<HeadlessApp> m_app;
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::size_t m_unanswered = 0;
};

} // namespace
} // namespace fenmarlo

int main(int argc, char** argv)
{
    using namespace fenmarlo;
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "fenmarlo-driver: " << options.error() << "\n"
                  << "usage: fenmarlo-driver --data-dir DIR --replies FILE [--dialog ok|cancel] [--save-delay MS]"
                  << std::endl;
        return 2;
    }
    ReplyFile replies(options->replies);
    if (!replies.is_open()) {
        std::cerr << "fenmarlo-driver: cannot write " << options->replies.string() << std::endl;
        return 2;
    }
    Driver driver(options.value(), replies);
    if (!driver.initialize())
        return driver.finish();
    std::string line;
    while (std::getline(std::cin, line))
        driver.handle_line(line);
    return driver.finish();
}
