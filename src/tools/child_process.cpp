#include "tools/child_process.h"

#include <atomic>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace fenmarlo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int UniqueFd::release()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

std::string os_error_text(int error_number)
{
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not be in `buf`.
    const char* text = strerror_r(error_number, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

using Clock = std::chrono::steady_clock;

// How long the application's exit waits for children to go after SIGTERM.
constexpr std::chrono::milliseconds exit_term_wait{500};
// Poll interval for a child whose exit cannot be watched through a pidfd.
constexpr int fallback_poll_ms = 20;
// Poll interval for the rest of a group whose leader has exited.
constexpr int group_poll_ms = 50;

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Whether process `pid` is running (not exited) in process group `pgid`, from
// /proc/<pid>/stat: "pid (name) state ppid pgrp ...".
bool running_in_group(long pid, pid_t pgid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    char text[512];
    auto n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // The name may hold spaces and parentheses of its own; it is at most 16 bytes.
    const char* name_end = std::strrchr(text, ')');
    char state = 0;
    long parent = 0;
    long group = 0;
    if (!name_end || std::sscanf(name_end + 1, " %c %ld %ld", &state, &parent, &group) != 3)
        return false;
    return group == pgid && state != 'Z' && state != 'X';
}

// Whether anything but the leader still runs in the group that the child `pgid`
// leads: a server started through a wrapper (a shell, npx) runs in a grandchild.
bool group_has_other_members(pid_t pgid)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (!found) {
        dirent* entry = ::readdir(proc);
        if (!entry)
            break;
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && pid != pgid)
            found = running_in_group(pid, pgid);
    }
    ::closedir(proc);
    return found;
}

// A child that has not been collected. It leads a process group of its own, whose
// id is its pid. Its pid cannot be reused before we collect it, so signalling it
// and its group is safe as long as it is in this list; that is why a child that
// has exited stays uncollected while anything of its group still runs.
struct Child {
    pid_t pid = -1;
    UniqueFd pidfd;
    bool released = false;
    bool exited = false; // exited, kept uncollected for the sake of its group
    int signals_sent = 0; // 0 none, 1 SIGTERM, 2 SIGKILL
    Clock::time_point deadline;
};

enum class LeaderState { running, exited, gone };

// Looks without collecting. Gone: not (or no longer) our child to collect.
LeaderState leader_state(const Child& child)
{
    if (child.exited)
        return LeaderState::exited;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD ? LeaderState::gone : LeaderState::running;
    return info.si_pid == child.pid ? LeaderState::exited : LeaderState::running;
}

// The group and, should the child have left its group, the child itself.
void signal_group(pid_t pid, int signal_number)
{
    if (::getpgid(pid) != pid)
        ::kill(pid, signal_number);
    ::kill(-pid, signal_number);
}

class Reaper {
public:
    Reaper()
    {
        m_wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        m_thread = std::thread([this] { run(); });
        std::atexit([] { instance().shut_down(); });
    }

    static Reaper& instance()
    {
        // Never destroyed: threads still running at exit may release children.
        static Reaper* reaper = started = new Reaper;
        return *reaper;
    }

    // The reaper, once a child has made it start; an exit before that has nothing
    // to end.
    static inline std::atomic<Reaper*> started = nullptr;

    void adopt(pid_t pid)
    {
        std::lock_guard lock(m_mutex);
        Child child;
        child.pid = pid;
        child.pidfd = UniqueFd(open_pidfd(pid));
        m_children.push_back(std::move(child));
    }

    void release(pid_t pid)
    {
        std::lock_guard lock(m_mutex);
        auto it = find(pid);
        if (it == m_children.end() || it->released)
            return;
        it->released = true;
        it->deadline = Clock::now() + child_exit_grace;
        if (m_shut_down) {
            // The reaper thread is gone: nothing may be left behind.
            signal_group(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            m_children.erase(it);
            return;
        }
        wake();
    }

    std::size_t outstanding()
    {
        std::lock_guard lock(m_mutex);
        return m_children.size();
    }

    bool wait_released(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_collected.wait_for(lock, timeout, [this] {
            return std::none_of(m_children.begin(), m_children.end(), [](const Child& c) { return c.released; });
        });
    }

    // At application exit: end and collect every child still there, released or
    // not (a run may still have been talking to one), with its group.
    void shut_down()
    {
        std::call_once(m_shut_down_once, [this] { end_children(); });
    }

private:
    std::list<Child>::iterator find(pid_t pid)
    {
        return std::find_if(m_children.begin(), m_children.end(), [pid](const Child& c) { return c.pid == pid; });
    }

    void wake()
    {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_wake.get(), &one, sizeof one);
    }

    // Collects the child once it and its group are done with; true when it is
    // gone. After SIGKILL the group's other members are on their way out and are
    // not waited for.
    static bool settle(Child& child)
    {
        auto state = leader_state(child);
        if (state == LeaderState::gone)
            return true;
        if (state == LeaderState::running)
            return false;
        child.exited = true;
        if (child.signals_sent < 2 && group_has_other_members(child.pid))
            return false;
        ::waitpid(child.pid, nullptr, WNOHANG);
        return true;
    }

    void send_signal(Child& child, int signal_number, Clock::time_point now)
    {
        signal_group(child.pid, signal_number);
        ++child.signals_sent;
        child.deadline = signal_number == SIGKILL ? Clock::time_point::max() : now + child_exit_grace;
    }

    static int shorter(int timeout_ms, int candidate_ms)
    {
        return timeout_ms < 0 ? candidate_ms : std::min(timeout_ms, candidate_ms);
    }

    // One pass over the released children under the lock; returns how long the
    // thread may sleep before the next pass is due.
    int sweep(std::vector<pollfd>& fds)
    {
        auto now = Clock::now();
        int timeout_ms = -1;
        bool collected = false;
        fds.assign(1, pollfd{m_wake.get(), POLLIN, 0});
        for (auto it = m_children.begin(); it != m_children.end();) {
            if (!it->released) {
                ++it;
                continue;
            }
            bool gone = settle(*it);
            if (!gone && now >= it->deadline) {
                send_signal(*it, it->signals_sent == 0 ? SIGTERM : SIGKILL, now);
                gone = it->exited && settle(*it);
            }
            if (gone) {
                it = m_children.erase(it);
                collected = true;
                continue;
            }
            // An exited child's pidfd stays readable; what is left of its group
            // can only be looked at again.
            if (!it->exited && it->pidfd.get() >= 0)
                fds.push_back(pollfd{it->pidfd.get(), POLLIN, 0});
            else
                timeout_ms = shorter(timeout_ms, it->exited ? group_poll_ms : fallback_poll_ms);
            if (it->deadline != Clock::time_point::max()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(it->deadline - now).count();
                timeout_ms = shorter(timeout_ms, static_cast<int>(std::max<long long>(left, 0)));
            }
            ++it;
        }
        if (collected)
            m_collected.notify_all();
        return timeout_ms;
    }

    void run()
    {
        std::vector<pollfd> fds;
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            int timeout_ms = sweep(fds);
            lock.unlock();
            ::poll(fds.data(), fds.size(), timeout_ms);
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = ::read(m_wake.get(), &count, sizeof count);
            lock.lock();
        }
    }

    void end_children()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            wake();
        }
        m_thread.join();
        std::lock_guard lock(m_mutex);
        m_shut_down = true;
        for (auto& child : m_children)
            signal_group(child.pid, SIGTERM);
        auto give_up = Clock::now() + exit_term_wait;
        while (!m_children.empty() && Clock::now() < give_up) {
            std::erase_if(m_children, [](Child& c) { return settle(c); });
            if (!m_children.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (auto& child : m_children) {
            signal_group(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
        }
        m_children.clear();
        m_collected.notify_all();
    }

    std::once_flag m_shut_down_once;
    std::mutex m_mutex;
    std::condition_variable m_collected;
    std::list<Child> m_children;
    UniqueFd m_wake;
    bool m_stopping = false;
    bool m_shut_down = false;
    std::thread m_thread;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Result<Pipe> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return make_error(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The application's environment with `env` laid over it: an entry of `env`
// replaces an inherited variable of the same name.
std::vector<std::string> child_environment(const std::unordered_map<std::string, std::string>& env)
{
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (!env.contains(std::string(name)))
            entries.emplace_back(entry);
    }
    for (const auto& [name, value] : env)
        entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end the
// application; children get the default disposition back (see spawn_child).
void ignore_sigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
}

class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// The system takes C strings: a NUL byte would silently cut a text short.
bool holds_nul(const std::string& command, const std::vector<std::string>& args,
    const std::unordered_map<std::string, std::string>& env)
{
    auto has = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    return has(command) || std::any_of(args.begin(), args.end(), has) ||
        std::any_of(env.begin(), env.end(), [&](const auto& entry) { return has(entry.first) || has(entry.second); });
}

constexpr const char* shell_path = "/bin/sh";

// The file that starting `command` runs: `command` itself when it holds a slash,
// else the first executable file of that name on the application's search path,
// as the lookup of posix_spawnp finds it.
std::optional<std::string> program_file(const std::string& command)
{
    if (command.find('/') != std::string::npos)
        return command;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    for (;;) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry stands for the working directory.
        std::string candidate = dir.empty() ? command : std::string(dir) + "/" + command;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

} // namespace

Result<ChildProcess> spawn_child(const std::string& command, const std::vector<std::string>& args,
    const std::unordered_map<std::string, std::string>& env)
{
    if (holds_nul(command, args, env))
        return make_error("nul byte found in provided data");
    ignore_sigpipe();
    auto& reaper = Reaper::instance();

    auto input = TRY(make_pipe());
    auto output = TRY(make_pipe());

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, input.read_end.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output.write_end.get(), STDOUT_FILENO);
    // Descriptors that other parts of the application opened without close-on-exec
    // must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &no_signals);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // A group of its own, so that whatever the server starts (a wrapper's real
    // server) can be ended with it.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_texts;
    argv_texts.reserve(args.size() + 1);
    argv_texts.push_back(command);
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto argv = pointers(argv_texts);
    auto env_texts = child_environment(env);
    auto envp = pointers(env_texts);

    pid_t pid = -1;
    // glibc reports a failed exec through the return value, so a missing or
    // unexecutable program is an error here, not a child that dies at once.
    int rc = ::posix_spawnp(&pid, command.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc == ENOEXEC) {
        // A program without a "#!" line: a shell script, run by the shell as
        // execvp would.
        if (auto script = program_file(command)) {
            argv_texts.front() = *script;
            argv_texts.insert(argv_texts.begin(), shell_path);
            auto shell_argv = pointers(argv_texts);
            rc = ::posix_spawn(&pid, shell_path, &setup.actions, &setup.attr, shell_argv.data(), envp.data());
        }
    }
    if (rc != 0)
        return make_error(os_error_text(rc));
    reaper.adopt(pid);

    ChildProcess child;
    child.pid = pid;
    child.stdin_writer = std::move(input.write_end);
    child.stdout_reader = std::move(output.read_end);
    return child;
}

void child_release(pid_t pid)
{
    Reaper::instance().release(pid);
}

void child_end_all()
{
    if (Reaper* reaper = Reaper::started.load())
        reaper->shut_down();
}

std::size_t child_outstanding_count()
{
    return Reaper::instance().outstanding();
}

bool child_wait_released(std::chrono::milliseconds timeout)
{
    return Reaper::instance().wait_released(timeout);
}

} // namespace fenmarlo
