#pragma once

// An in-process harness for end-to-end tests of the real window: the real shell
// with the real page from the embedded files, in a real WebKitGTK view under Xvfb,
// registered exactly as the program registers it. The test thread is the main
// thread: the harness pumps the main loop while it waits.
//
// Writing a test with it (any test binary that links fenmarlo_test_harness and
// runs under a display: scripts/test starts Xvfb):
//
//   TempDir data;                                            // tests/support/temp_dir.h
//   ShellHarness app(real_core(data.path()));                // store.json in data
//   app.wait_for_page();
//   auto answer = app.invoke("get_flow_store");              // through the page's bridge
//   auto text = app.eval("return document.title;");           // any script in the page
//   app.wait_for_js("document.querySelector('[data-testid=flow-list]') !== null");
//   auto [x, y] = app.screen_point(120, 80);                  // page point -> screen
//   app.xdotool({"mousemove", x, y, "click", "1"});           // real pointer input
//
// eval() runs the body of an async function in the page's top frame and gives
// back JSON.stringify of what it returns (a thrown error is the Result's error).
// Everything waits with generous time-outs; nothing depends on tight timing.
// Each test process starts an X server (Xvfb) of its own, so tests run in
// parallel without their windows overlapping; FENMARLO_TEST_DISPLAY=shared uses
// $DISPLAY instead.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "commands/command_dispatcher.h"
#include "plugins.h"
#include "shell.h"
#include "startup.h"

namespace fenmarlo::testing {

using namespace std::chrono_literals;

// A store service that keeps everything in memory and counts its exit saves.
class MemoryStoreService : public shell::StoreService {
public:
    Result<KvStoreOpened> open(std::string_view file_name) override;
    Result<void> save_pending() override
    {
        ++saves;
        return {};
    }
    int saves = 0;

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<KvStore>, std::less<>> m_stores;
};

struct HarnessOptions {
    // The program's command dispatcher; none: every program command is not found.
    shell::CommandHandler commands{};
    // Default: a MemoryStoreService.
    std::shared_ptr<shell::StoreService> store{};
    // Runs inside the setup hook, on the main thread.
    shell::StoreInitialisation store_init{};
    std::shared_ptr<TaskRuntime> runtime{};
    // Wait for the setup hook to return before the constructor returns. A test of
    // a dialog inside the setup hook turns this off and drives the loop itself.
    bool wait_for_setup = true;
    // Default: the compiled-in context.
    std::function<Result<shell::AppContext>()> build_context{};
    // Default: the shell's own.
    std::optional<std::chrono::milliseconds> page_reload_window{};
    // What Shell::finish() stops first. None by default, also in real_core():
    // the program's own (shell::stop_core_work) stops every later run of the
    // process too, for good, so only a test that ends its process with it asks
    // for it.
    std::function<void()> stop_work{};
};

// Starts this process's own X server unless one was started already (or
// FENMARLO_TEST_DISPLAY=shared), and points DISPLAY at it; child processes use
// it too. ShellHarness calls it itself.
void use_private_display();

// The web content processes of this process's windows, by their ids: WebKit
// starts them as children of this process. A test with one window has its page
// in them.
std::vector<pid_t> web_process_ids();

// The program's own core, as `run` wires it: the command dispatcher, the store
// service with "store.json" in `data_dir`, the store initialisation and a task
// runtime.
HarnessOptions real_core(const std::filesystem::path& data_dir, KvStoreServiceOptions store_options = {});

struct DialogSeen {
    std::string title;
    std::string message;
};

class ShellHarness {
public:
    explicit ShellHarness(HarnessOptions options = {});
    ~ShellHarness();
    ShellHarness(const ShellHarness&) = delete;
    ShellHarness& operator=(const ShellHarness&) = delete;

    shell::Shell& shell() { return *m_shell; }
    shell::Window& main_window();
    WebKitWebView* view() { return main_window().web_view(); }
    AppHandlePtr handle() { return m_shell->handle(); }

    // Pumps the main loop until `done` holds; false when `timeout` passed first.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s);
    // Calls `step` from the main loop every 20 ms until it returns false, also
    // inside nested loops (a dialog of the setup hook), where nothing that waits
    // with wait_until() gets to run.
    void every_tick(std::function<bool()> step);
    // Pumps the main loop for a while, whatever happens.
    void pump_for(std::chrono::milliseconds time);
    // Until the main frame has finished loading the application's page.
    void wait_for_page();

    // JSON.stringify of what the async function body returns, or the thrown error.
    // String arguments are visible to the body under their names. A script that
    // has not finished within `timeout` gives an error; its answer, when it comes,
    // goes nowhere.
    Result<std::string> eval(std::string_view body, const std::map<std::string, std::string>& args = {},
        std::chrono::milliseconds timeout = 60s);
    // Starts eval() and returns at once; `done` is called from the main loop.
    void eval_async(std::string_view body, const std::map<std::string, std::string>& args,
        std::function<void(Result<std::string>)> done);
    // eval() in the top frame's script world of that name instead of the page's.
    Result<std::string> eval_in_world(
        std::string_view world, std::string_view body, const std::map<std::string, std::string>& args = {});
    // Until the expression is truthy in the page.
    bool wait_for_js(std::string_view expression, std::chrono::milliseconds timeout = 60s);

    // Calls a command through the page's bridge, as the page's ipc module does:
    // the answer's JSON text, or the rejection's message.
    Result<std::string> invoke(std::string_view command, std::string_view args_json = "{}");

    // The dialogs answered so far, and answering the next one.
    void answer_dialogs(GtkResponseType response);
    GtkDialog* open_dialog() const;
    const std::vector<DialogSeen>& dialogs_seen() const { return m_dialogs; }

    // Addresses that the link opener handed to the system (none is opened).
    const std::vector<std::string>& opened_urls() const { return *m_opened; }

    // Closes the main window as its close button does.
    void close_window();
    // Asks the main window to close as a window manager does: a WM_PROTOCOLS
    // client message with WM_DELETE_WINDOW, sent to the top-level window over an
    // X connection of its own. Returns once the message has reached the server.
    bool request_close();
    // The status of the first exit request once it has taken effect.
    std::optional<int> exit_status() const { return m_shell->quitting() ? m_shell->exit_status() : std::nullopt; }
    const std::vector<std::string>& fatal_messages() const { return m_fatal; }

    // The screen position of a point of the page (CSS pixels of the viewport).
    std::pair<int, int> screen_point(double client_x, double client_y);
    // The screen position of the centre of the first element that matches the CSS
    // selector (scrolled into view first); nothing when there is none.
    std::optional<std::pair<int, int>> element_center(std::string_view selector);

    // Real input through the X server (xdotool, XTEST), as a user gives it.
    bool click_at(std::pair<int, int> point, int button = 1);
    bool click(std::string_view selector);
    // Button 1 pressed at `from`, moved in `steps` steps, released at `to`.
    bool drag(std::pair<int, int> from, std::pair<int, int> to, int steps = 10);
    // Keys go to the page's focused element; the window gets the input focus first.
    bool type_text(std::string_view text);
    bool key(std::string_view keys); // "Return", "ctrl+a", "BackSpace"
    // Runs xdotool with the arguments and waits for it; true when it succeeded.
    // Every press is a single click, whatever the desktop's settings: GTK (and
    // WebKit after it) takes a press of the button pressed last, within the
    // double-click distance of it and before the double-click time has passed,
    // for the second of a double-click, so such a press first waits out that
    // time on the X server's clock. A double-click is one xdotool command:
    // `click --repeat 2 1`.
    bool xdotool(const std::vector<std::string>& args);
    // A PNG of the page.
    bool snapshot(const std::string& png_path);

private:
    struct Press {
        int button;
        std::optional<std::pair<int, int>> at; // nothing when the pointer's place is not known
        guint32 server_time; // the X server's time once the press had been made
    };
    bool run_xdotool(const std::vector<std::string>& args);
    // The X server's time now, through the main window; nothing without one.
    std::optional<guint32> server_time();
    // Until a press of `button` at `at` would not make a double-click with the
    // last press; false when the server's clock did not get there in time.
    bool wait_out_double_click(int button, const std::optional<std::pair<int, int>>& at);
    Result<std::string> eval_in(const char* world, std::string_view body,
        const std::map<std::string, std::string>& args, std::chrono::milliseconds timeout = 60s);

    std::shared_ptr<TaskRuntime> m_runtime;
    std::shared_ptr<shell::Shell> m_shell;
    std::shared_ptr<std::vector<std::string>> m_opened = std::make_shared<std::vector<std::string>>();
    std::vector<DialogSeen> m_dialogs;
    std::vector<std::string> m_fatal;
    guint m_dialog_source = 0;
    GtkResponseType m_dialog_response = GTK_RESPONSE_NONE;
    std::optional<std::pair<int, int>> m_pointer_at;
    std::optional<Press> m_last_press;
};

} // namespace fenmarlo::testing
