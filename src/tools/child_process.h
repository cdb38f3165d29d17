#pragma once

// Tool-server child processes: starting them with piped standard input and output,
// and making sure none is left running or unreaped.
//
// Lifetime: every child started here leads a process group of its own and is
// adopted by one process-wide reaper thread. When its owner is done with it (its
// standard input closed), the owner releases it; the reaper then waits for it and
// for everything else in its group to exit, and collects it. A group still
// running `child_exit_grace` after the release gets SIGTERM, and SIGKILL another
// `child_exit_grace` later. When the application exits, every group not yet
// collected gets SIGTERM, then SIGKILL shortly after, and its child is collected.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace fenmarlo {

inline constexpr std::chrono::milliseconds child_exit_grace{2000};

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    int release();

private:
    int m_fd = -1;
};

struct ChildProcess {
    pid_t pid = -1;
    UniqueFd stdin_writer; // our end of the child's standard input
    UniqueFd stdout_reader; // our end of the child's standard output
};

// The operating system's description of `error_number`, then " (os error N)".
std::string os_error_text(int error_number);

// Starts `command` (a bare name is looked up on the application's PATH) with
// `args`, the application's environment with `env` laid over it, the application's
// working directory and standard error; standard input and output are pipes. No
// other descriptor of ours reaches the child. A file without a "#!" line that the
// system cannot run is run by /bin/sh, as execvp does. The child is adopted by the
// reaper. A NUL byte in any of the texts is refused.
Result<ChildProcess> spawn_child(const std::string& command, const std::vector<std::string>& args,
    const std::unordered_map<std::string, std::string>& env);

// The owner is done with the child: its input has been closed. The reaper collects
// it, ending it if it does not exit on its own (see above). Never blocks.
void child_release(pid_t pid);

// For the application's exit, also one that skips atexit handlers: ends every child
// not yet collected with its group (SIGTERM, then SIGKILL) and collects it. Later
// calls do nothing.
void child_end_all();

// Children started and not yet collected, released or not; a child that has
// exited counts while something else of its group still runs.
std::size_t child_outstanding_count();

// Waits until every released child has been collected, at most `timeout`; true
// when none is left (unreleased children are not waited for). Members of a group
// that got SIGKILL may still be on their way out.
bool child_wait_released(std::chrono::milliseconds timeout);

} // namespace fenmarlo
