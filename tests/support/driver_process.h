#pragma once

// Runs the headless driver as a real child process: feeds it call lines on
// standard input, waits for it to end and reads the lines it wrote.
// Its standard output and error go to files, so nothing has to be drained.

#include "json/json.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fenmarlo::testing {

struct DriverRun {
    int exit_status = -1;
    std::vector<std::string> texts; // the replies file's lines
    std::vector<JsonValue> lines; // the same, parsed
    std::vector<std::string> out; // the driver's standard output, line by line
    std::vector<std::string> err; // and its standard error
};

inline std::vector<std::string> file_lines(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::istringstream text(read_file(file));
    std::string line;
    while (std::getline(text, line))
        lines.push_back(line);
    return lines;
}

// The driver as a running child process: call lines go to its standard input as
// the test sends them, and what it writes lands in files beside its store (named
// after `name`, so two drivers on one directory keep theirs apart).
class DriverProcess {
public:
    // `launcher`: a command that starts the driver given after it (prlimit with
    // its options, say); the driver itself when empty.
    explicit DriverProcess(const std::filesystem::path& data_dir, std::vector<std::string> extra_args = {},
        const std::string& name = "", std::vector<std::string> launcher = {})
        : m_replies(data_dir / (name.empty() ? "replies.jsonl" : name + ".replies.jsonl"))
        , m_out(data_dir / (name.empty() ? "driver.stdout" : name + ".stdout"))
        , m_err(data_dir / (name.empty() ? "driver.stderr" : name + ".stderr"))
    {
        std::vector<std::string> args = std::move(launcher);
        for (std::string arg : {std::string(FENMARLO_DRIVER), std::string("--data-dir"), data_dir.string(),
                 std::string("--replies"), m_replies.string()})
            args.push_back(std::move(arg));
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int spawned = ::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[0]);
        m_input = pipe_fds[1];
        if (spawned != 0) {
            m_pid = -1;
            ADD_FAILURE() << "cannot start " << FENMARLO_DRIVER;
        }
        // A driver that ends before reading its input (the store initialisation asked
        // it to) closes the pipe: a write must fail, not end the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~DriverProcess()
    {
        if (m_pid > 0)
            (void)finish();
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Writes one line (or many, each ending in a line break); false once the
    // driver no longer reads.
    bool send(std::string text)
    {
        if (!text.ends_with('\n'))
            text += '\n';
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(m_input, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // The whole lines of the replies file so far (a line being written is left out).
    std::vector<std::string> reply_lines() const { return complete_lines(m_replies); }
    std::vector<std::string> err_lines() const { return complete_lines(m_err); }

    // Ends the input, waits for the driver to end and reads what it wrote.
    DriverRun finish()
    {
        DriverRun run;
        if (m_input >= 0)
            ::close(m_input);
        m_input = -1;
        if (m_pid <= 0)
            return run;
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
        m_pid = -1;
        run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = file_lines(m_out);
        run.err = file_lines(m_err);
        // Shown in the test log as before.
        for (const auto& line : run.err)
            std::fprintf(stderr, "%s\n", line.c_str());

        run.texts = file_lines(m_replies);
        for (const auto& line : run.texts) {
            auto parsed = json_parse_text(line);
            EXPECT_TRUE(parsed.ok()) << line;
            if (parsed.ok())
                run.lines.push_back(std::move(parsed).value());
        }
        return run;
    }

private:
    static std::vector<std::string> complete_lines(const std::filesystem::path& file)
    {
        std::string text = read_file(file);
        auto end = text.rfind('\n');
        text.resize(end == std::string::npos ? 0 : end + 1);
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }

    std::filesystem::path m_replies;
    std::filesystem::path m_out;
    std::filesystem::path m_err;
    pid_t m_pid = -1;
    int m_input = -1;
};

inline DriverRun run_driver(const std::filesystem::path& data_dir, const std::vector<std::string>& input,
    std::vector<std::string> extra_args = {}, std::vector<std::string> launcher = {})
{
    DriverProcess driver(data_dir, std::move(extra_args), "", std::move(launcher));
    std::string text;
    for (const auto& line : input)
        text += line + "\n";
    if (!text.empty())
        (void)driver.send(std::move(text));
    return driver.finish();
}

} // namespace fenmarlo::testing
