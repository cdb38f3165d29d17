#pragma once

// The desktop shell: our own small layer on GTK 3 and WebKitGTK 4.1. An application
// builder takes plug-ins, one setup hook and one command handler; the built
// application creates its windows from the configuration once the event loop
// runs, calls the setup hook, and then serves the page's calls.
//
// Threads: everything here runs on the main thread except what the application
// handle offers (events, exit requests and the store may be used from any thread).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.h"
#include "app/app_handle.h"
#include "event_hub.h"
#include "gobject_ref.h"
#include "json/json.h"
#include "commands/command_dispatcher.h"
#include "page_text_parts.h"
#include "base/result.h"

namespace fenmarlo::shell {

class Shell;
class ReplySlot;

// A granted call of a shell or plug-in command: "plugin:<plugin>|<command>".
struct PluginCall {
    std::string plugin;
    std::string command;
    JsonValue args;
    std::string window_label;
    // Takes one answer: the answer's JSON text, or the error text. Any thread.
    std::function<void(Result<std::string>)> reply;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Scripts added to the top frame of the application's pages at document start.
    virtual std::vector<std::string> page_scripts() const { return {}; }
    // Once, when the application is built.
    virtual void attach(Shell&) {}
    // Answers a granted call of one of its commands; false when it has no such
    // command (the call is then rejected as not found).
    virtual bool handle(PluginCall&) { return false; }
    // After the event loop has ended, before the process exits.
    virtual void on_exit() {}
};

using SetupHook = std::function<Result<void>(Shell&)>;
using CommandHandler = std::function<bool(CommandCall)>;

struct ShellOptions {
    // Ends the process. Tests replace it to watch the status instead.
    std::function<void(int status)> exit_process;
    // A fatal stop of the running application (the setup hook failed).
    std::function<void(std::string_view message)> fatal;
    // A page whose web process ends abnormally is reloaded once; when it ends
    // again within this time of that reload, the window shows an error page
    // with a "Reload" button instead of reloading it in a loop.
    std::chrono::milliseconds page_reload_window = std::chrono::seconds(30);
    // At the end, before the plug-ins' exit work: stops the work still running
    // (the runs), so that what it stores on its way out is saved with the rest.
    std::function<void()> stop_work;
};

// The first exit request and its status; shared with the application handle.
struct ExitState {
    std::mutex mutex;
    std::optional<int> status;
};

// The default: flushes standard output and error, then ends the process at once
// (the store's pending saves have been written by then).
[[noreturn]] void exit_process_now(int status);
// Prints `message` on standard error and ends the process with status 101.
[[noreturn]] void fatal_stop(std::string_view message);

// What the shell adds to the top frame of a window's page at document start.
struct PageScripts {
    // For the bridge's own script world.
    std::string bridge;
    // For the page's world.
    std::vector<std::string> page;
};

class Window {
public:
    Window(Shell& shell, const WindowConfig& config, WebKitWebContext* web_context, const PageScripts& scripts);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return m_label; }
    // Fails once the window has been closed.
    Result<void> set_title(std::string_view title);
    std::string title() const;
    bool closed() const { return m_closed; }

    GtkWindow* gtk_window() const { return m_window.get(); }
    WebKitWebView* web_view() const { return m_view.get(); }

private:
    friend class Shell;
    static gboolean on_script_message(
        WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(
        WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_context_menu(
        WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static void on_close_answer(GObject* view, GAsyncResult* result, gpointer data);
    static void on_reload_clicked(GtkButton*, gpointer self);
    void recover_from_crash();
    void ask_page_to_close();
    void close_now();

    Shell& m_shell;
    std::string m_label;
    std::string m_page_url;
    GObjectRef<GtkWindow> m_window;
    GObjectRef<WebKitUserContentManager> m_content;
    GObjectRef<WebKitWebView> m_view;
    // Shows the web view, or the error page after it stopped twice in a row.
    GObjectRef<GtkStack> m_pages;
    std::optional<std::chrono::steady_clock::time_point> m_reloaded_after_crash;
    // The page has been asked whether the window may close and has not answered.
    bool m_close_asked = false;
    bool m_closed = false;
};

class Shell : public std::enable_shared_from_this<Shell> {
public:
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const AppContext& context() const { return m_context; }
    AppHandlePtr handle() const { return m_handle; }
    Window* window(std::string_view label) const;

    template <typename P> std::shared_ptr<P> plugin() const
    {
        for (const auto& plugin : m_plugins)
            if (auto found = std::dynamic_pointer_cast<P>(plugin))
                return found;
        return nullptr;
    }

    // Schedules the start: once the event loop runs, the windows of the
    // configuration are created and the setup hook is called once.
    void start();
    // start(), the event loop until the application ends, the plug-ins' exit
    // work, then the end of the process with the first requested status.
    [[noreturn]] void run();
    // From now on SIGINT, SIGTERM and SIGHUP request the end of the application
    // (status 128 + the signal), without a question; run() does it.
    void end_on_signals();

    // Any thread. The first request decides the status; it takes effect once the
    // setup hook has returned.
    void request_exit(int status);
    // The work at the end failed (the store could not be saved): the process ends
    // with `status` whatever was requested.
    void fail_exit(int status);
    // The event loop should end (an exit request took effect).
    bool quitting() const { return m_quitting; }
    std::optional<int> exit_status() const;
    // The running work stopped, then the plug-ins' exit work (the store's
    // pending saves). run() does it; a harness that drives the loop itself
    // calls it.
    void finish();

    bool setup_done() const { return m_setup_done; }
    // The per-launch secret of the bridge. Tests hand it to page script to show
    // that knowing it does not let anything but the bridge make a call.
    const std::string& page_token() const { return m_token; }
    EventHub& events() { return *m_events; }
    // For work on other threads that must not keep the shell alive.
    std::shared_ptr<EventHub> event_hub() const { return m_events; }
    // Main thread: hands the next waiting event to the page.
    void deliver_events();
    // Main thread: ends the event loop if an exit was requested and the setup
    // hook has returned.
    void check_exit();
    // Page calls that arrived before the setup hook returned and wait for it.
    std::size_t queued_calls() const { return m_queued.size(); }

private:
    friend class ShellBuilder;
    friend class Window;
    struct QueuedCall {
        std::string window_label;
        std::string command;
        std::string args_json;
        std::shared_ptr<ReplySlot> reply;
    };

    Shell(AppContext context, ShellOptions options);
    void on_ready();
    void create_windows();
    void accept_page_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
    void serve_call(QueuedCall call);
    void serve_plugin_call(PluginCall call);
    void serve_event_command(PluginCall& call);
    // An event's payload, put together once, on its way to the page part by part.
    struct SendingEvent {
        std::uint64_t delivery;
        std::uint64_t generation;
        std::string name;
        std::string payload;
        std::size_t sent = 0;
        int parts_sent = 0;
    };
    void send_event_part(std::uint64_t delivery);
    static void on_event_taken(GObject* view, GAsyncResult* result, gpointer data);
    static void on_event_part_taken(GObject* view, GAsyncResult* result, gpointer data);
    void page_replaced(Window& window);

    AppContext m_context;
    ShellOptions m_options;
    std::string m_token;
    std::vector<std::shared_ptr<Plugin>> m_plugins;
    SetupHook m_setup;
    CommandHandler m_commands;
    AppHandlePtr m_handle;
    std::shared_ptr<EventHub> m_events;
    std::shared_ptr<ExitState> m_exit;
    GObjectRef<WebKitWebContext> m_web_context;
    std::vector<std::unique_ptr<Window>> m_windows;
    std::deque<QueuedCall> m_queued;
    std::shared_ptr<AnswerParts> m_answer_parts = std::make_shared<AnswerParts>();
    // The payload on its way to the page in parts, if any.
    std::unique_ptr<SendingEvent> m_sending;
    std::uint64_t m_next_delivery = 1;
    bool m_started = false;
    bool m_setup_done = false;
    bool m_quitting = false;
    bool m_finished = false;
};

class ShellBuilder {
public:
    ShellBuilder() = default;
    ShellBuilder& plugin(std::shared_ptr<Plugin> plugin);
    ShellBuilder& setup(SetupHook hook);
    ShellBuilder& invoke_handler(CommandHandler handler);
    // The shared task runtime that the application handle offers to commands.
    ShellBuilder& runtime(std::shared_ptr<TaskRuntime> runtime);
    ShellBuilder& options(ShellOptions options);

    // Initialises GTK (it needs a display) and builds the application.
    Result<std::shared_ptr<Shell>> build(AppContext context);

private:
    std::vector<std::shared_ptr<Plugin>> m_plugins;
    SetupHook m_setup;
    CommandHandler m_commands;
    std::shared_ptr<TaskRuntime> m_runtime;
    ShellOptions m_options;
};

} // namespace fenmarlo::shell
