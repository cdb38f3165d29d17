#include "child_process.h"

#include <atomic>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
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

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// A child that has not been collected. Its pid cannot be reused before we collect
// it, so signalling it by pid is safe as long as it is in this list.
struct Child {
    pid_t pid = -1;
    UniqueFd pidfd;
    bool released = false;
    int signals_sent = 0; // 0 none, 1 SIGTERM, 2 SIGKILL
    Clock::time_point deadline;
};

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
            ::kill(pid, SIGKILL);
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
    // not (a run may still have been talking to one).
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

    // Collects the child if it has exited; true when it is gone.
    static bool collect(const Child& child)
    {
        int status = 0;
        pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        return r == child.pid || (r < 0 && errno == ECHILD);
    }

    void send_signal(Child& child, int signal_number, Clock::time_point now)
    {
        ::kill(child.pid, signal_number);
        ++child.signals_sent;
        child.deadline = signal_number == SIGKILL ? Clock::time_point::max() : now + child_exit_grace;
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
            if (collect(*it)) {
                it = m_children.erase(it);
                collected = true;
                continue;
            }
            if (now >= it->deadline)
                send_signal(*it, it->signals_sent == 0 ? SIGTERM : SIGKILL, now);
            if (it->pidfd.get() >= 0)
                fds.push_back(pollfd{it->pidfd.get(), POLLIN, 0});
            else
                timeout_ms = timeout_ms < 0 ? fallback_poll_ms : std::min(timeout_ms, fallback_poll_ms);
            if (it->deadline != Clock::time_point::max()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(it->deadline - now).count();
                int left_ms = static_cast<int>(std::max<long long>(left, 0));
                timeout_ms = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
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
            ::kill(child.pid, SIGTERM);
        auto give_up = Clock::now() + exit_term_wait;
        while (!m_children.empty() && Clock::now() < give_up) {
            std::erase_if(m_children, [](const Child& c) { return collect(c); });
            if (!m_children.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& child : m_children) {
            ::kill(child.pid, SIGKILL);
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
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
