#pragma once

// Runs the headless driver as a real child process: feeds it call lines on
// standard input, waits for it to end and reads the lines it wrote.

#include "json.h"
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
    std::vector<JsonValue> lines;   // the same, parsed
    std::vector<std::string> out;   // the driver's standard output, line by line
    std::vector<std::string> err;   // and its standard error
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

inline DriverRun run_driver(const std::filesystem::path& data_dir, const std::vector<std::string>& input,
                            std::vector<std::string> extra_args = {})
{
    DriverRun run;
    std::filesystem::path replies = data_dir / "replies.jsonl";
    std::vector<std::string> args = {FENMARLO_DRIVER, "--data-dir", data_dir.string(), "--replies", replies.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::filesystem::path out_file = data_dir / "driver.stdout";
    std::filesystem::path err_file = data_dir / "driver.stderr";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, FENMARLO_DRIVER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (spawned != 0) {
        ::close(pipe_fds[1]);
        ADD_FAILURE() << "cannot start " << FENMARLO_DRIVER;
        return run;
    }

    // A driver that ends before reading its input (the store initialisation asked it
    // to) closes the pipe: the write must fail, not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::string text;
    for (const auto& line : input)
        text += line + "\n";
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(pipe_fds[1], data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[1]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = file_lines(out_file);
    run.err = file_lines(err_file);
    // Shown in the test log as before.
    for (const auto& line : run.err)
        std::fprintf(stderr, "%s\n", line.c_str());

    run.texts = file_lines(replies);
    for (const auto& line : run.texts) {
        auto parsed = json_parse_text(line);
        EXPECT_TRUE(parsed.ok()) << line;
        if (parsed.ok())
            run.lines.push_back(std::move(parsed).value());
    }
    return run;
}

} // namespace fenmarlo::testing
