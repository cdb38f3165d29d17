// The real program as a process: its exit status after the store initialisation,
// and the store file written when its window is closed.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "kvstore/kv_store.h"
#include "temp_dir.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>

namespace fenmarlo::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    int status = -1;
    std::string stderr_text;
};

class Program {
public:
    explicit Program(const TempDir& home) : m_home(home)
    {
        use_private_display();
        m_stderr = home / "stderr.txt";
        m_pid = fork();
        if (m_pid == 0) {
            setenv("HOME", home.path().c_str(), 1);
            setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            freopen(m_stderr.c_str(), "w", stderr);
            execl(FENMARLO_BINARY, FENMARLO_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Program()
    {
        if (m_pid > 0 && !m_outcome) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    // Waits for the process to end; nothing when it is still running after `timeout`.
    std::optional<Outcome> wait(std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        auto deadline = Clock::now() + timeout;
        while (!m_outcome && Clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_outcome =
                    Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(m_stderr)};
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_outcome;
    }

private:
    const TempDir& m_home;
    std::filesystem::path m_stderr;
    pid_t m_pid = -1;
    std::optional<Outcome> m_outcome;
};

// Watches the display for a top-level window by its title and closes it as its
// close button does (WM_DELETE_WINDOW).
class XWindows {
public:
    XWindows() : m_display(XOpenDisplay(nullptr))
    {
        // A window may go away between listing and reading it; Xlib's default
        // handler would end the test process for that.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~XWindows()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }

    Window find(const std::string& title, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        auto deadline = Clock::now() + timeout;
        while (m_display && Clock::now() < deadline) {
            if (Window window = find_now(title))
                return window;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return 0;
    }

    void close(Window window)
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, window, False, NoEventMask, &event);
        XFlush(m_display);
    }

private:
    Window find_now(const std::string& title)
    {
        Window root_return, parent_return, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root_return, &parent_return, &children, &count))
            return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(m_display, children[i], &name) && name) {
                if (title == name)
                    found = children[i];
                XFree(name);
            }
        }
        if (children)
            XFree(children);
        return found;
    }

    ::Display* m_display;
};

// Closes the dialog with that title, as its close button does, once it appears,
// and waits for the program to end.
std::optional<Outcome> close_dialog_and_wait(Program& program, const std::string& title)
{
    XWindows display;
    Window dialog = display.find(title);
    EXPECT_NE(dialog, 0u) << "no dialog \"" << title << "\" appeared";
    if (dialog)
        display.close(dialog);
    return program.wait();
}

TEST(Program, ADeclinedResetEndsWithStatusZeroAndLeavesTheFile)
{
    TempDir home;
    std::filesystem::create_directories(home / "data/dev.fenmarlo.app");
    const auto file = home / "data/dev.fenmarlo.app/store.json";
    write_file(file, "not JSON at all");
    Program program(home);
    auto outcome = close_dialog_and_wait(program, "Reset Store");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, 0);
    EXPECT_NE(outcome->stderr_text.find("Error initializing store: Store initialization cancelled by user\n"),
        std::string::npos)
        << outcome->stderr_text;
    EXPECT_EQ(read_file(file), "not JSON at all");
}

TEST(Program, AFailedInitialisationEndsWithStatusOne)
{
    TempDir home;
    std::filesystem::create_directories(home / "data/dev.fenmarlo.app");
    const auto file = home / "data/dev.fenmarlo.app/store.json";
    const std::string text = R"({"flow-store": ["not", "an", "object"]})";
    write_file(file, text);
    Program program(home);
    auto outcome = program.wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, 1);
    EXPECT_NE(outcome->stderr_text.find("Error initializing store: Expected object\n"), std::string::npos)
        << outcome->stderr_text;
    EXPECT_EQ(read_file(file), text);
}

TEST(Program, ASecondCopyOnTheSameStoreTellsTheUserAndEndsWithStatusOne)
{
    TempDir home;
    std::filesystem::create_directories(home / "data/dev.fenmarlo.app");
    const auto file = home / "data/dev.fenmarlo.app/store.json";
    const std::string text = R"({"flow-store": {"app_version": "0.0.5", "flows": {}, "servers": {}, "runs": {}}})";
    write_file(file, text);
    // This test process is the copy that runs already.
    KvStoreService running;
    ASSERT_TRUE(running.open(file).ok());

    Program program(home);
    auto outcome = close_dialog_and_wait(program, "Store in use");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, 1);
    EXPECT_NE(outcome->stderr_text.find("Error initializing store: The store " + file.string() +
                  " is in use by another fenmarlo process (pid " + std::to_string(getpid()) + ")\n"),
        std::string::npos)
        << outcome->stderr_text;
    EXPECT_EQ(read_file(file), text);
}

TEST(Program, ClosingTheWindowRightAfterAChangeSavesIt)
{
    TempDir home;
    const auto file = home / "data/dev.fenmarlo.app/store.json";
    Program program(home);
    XWindows display;
    // The setup hook titles the window and then writes the default document into
    // the store; its save is due 100 ms later. Close at once.
    Window window = display.find("fenmarlo - 0.0.5");
    ASSERT_NE(window, 0u) << "the window never got its title";
    bool saved_before_close = std::filesystem::exists(file);
    display.close(window);
    auto outcome = program.wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, 0) << outcome->stderr_text;
    if (saved_before_close)
        std::cout << "note: the store was saved before the window was closed\n";
    EXPECT_EQ(read_file(file), R"({
  "flow-store": {
    "app_version": "0.0.5",
    "flows": {},
    "runs": {},
    "servers": {}
  }
})");
}

} // namespace
} // namespace fenmarlo::testing
