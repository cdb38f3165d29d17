/*
 * Drives a real shell application inside the test process: the constructor builds it from
 * HarnessOptions, with an in-memory store unless one is given, on a private Xvfb display, and can
 * pump the GLib main loop until its setup hook is done. Everything after that runs on the same
 * loop through wait_until: page scripts run through WebKit and come back as JSON text, invoke
 * reaches the page's command bridge through them, and a repeating timeout answers message dialogs.
 * Pointer and key input goes through xdotool, with the pointer position and the last press's
 * server time kept so separate clicks are not merged into a double click.
 */
#include "harness.h"

#include <X11/XKBlib.h>
#include <gdk/gdkx.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core_services.h"
#include "store/store_init.h"
#include "base/task_runtime.h"

namespace fenmarlo::testing {

namespace {

// Keeps values per key under one mutex; std::less<> lets find take the string_view without
// building a string, and get returns a copy of the stored value.
class MemoryStore final : public KvStore {
public:
    std::optional<JsonValue> get(std::string_view key) const override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(key);
        if (it == m_values.end())
            return std::nullopt;
        return it->second;
    }
    void set(std::string_view key, JsonValue value) override
    {
        std::lock_guard lock(m_mutex);
        m_values[std::string(key)] = std::move(value);
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, JsonValue, std::less<>> m_values;
};

// Packs every argument as a string entry of a GVariant dictionary; the result is a floating
// reference that start_eval sinks.
GVariant* string_arguments(const std::map<std::string, std::string>& args)
{
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    for (const auto& [name, value] : args)
        g_variant_dict_insert_value(&dict, name.c_str(), g_variant_new_string(value.c_str()));
    return g_variant_dict_end(&dict);
}

// Carries the callback through WebKit's gpointer; on_eval_done owns and frees it.
struct EvalJob {
    std::function<void(Result<std::string>)> done;
};

// Hands the callback either the script's value turned into a string or the WebKit error message,
// with a fixed message when no error was given.
void on_eval_done(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::string text = error ? error->message : "the script failed";
        g_clear_error(&error);
        job->done(make_error(text));
        return;
    }
    char* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    g_object_unref(value);
    job->done(out);
}

// Accepts only text that is a whole int: "12" gives 12, while "12a", "" or "-" give nothing.
std::optional<int> number(const std::string& text)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// What the pointer does in one xdotool command line: its presses of buttons 1
// to 3 (the wheel's buttons reach GTK as scroll events, which it does not count
// as clicks) with where the pointer then is, and where it is at the end.
struct PointerPlan {
    struct Press {
        int button;
        std::optional<std::pair<int, int>> at;
    };
    std::vector<Press> presses;
    std::optional<std::pair<int, int>> end_at;
};

// Example: {"mousemove","--sync","10","20","click","1"} skips --sync, sets the position to (10,
// 20), then records a press of button 1 at (10, 20); end_at is also (10, 20). mouseup is never
// counted as a press.
PointerPlan pointer_plan(const std::vector<std::string>& args, std::optional<std::pair<int, int>> at)
{
    PointerPlan plan;
    // The options of mousemove, mousedown and click that take a value.
    auto skip_options = [&](std::size_t i) {
        // --repeat, --delay, --window and --screen also skip their value; other -- options skip
        // only themselves.
        while (i < args.size() && args[i].rfind("--", 0) == 0)
            i +=
                args[i] == "--repeat" || args[i] == "--delay" || args[i] == "--window" || args[i] == "--screen" ? 2 : 1;
        return i;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "mousemove") {
            i = skip_options(i + 1);
            auto x = i < args.size() ? number(args[i]) : std::nullopt;
            auto y = i + 1 < args.size() ? number(args[i + 1]) : std::nullopt;
            // Coordinates that are not plain integers leave the position unknown rather than
            // wrong.
            at = x && y ? std::optional(std::pair{*x, *y}) : std::nullopt;
            // Steps over x here; the loop's own increment steps over y.
            ++i;
        } else if (args[i] == "mousedown" || args[i] == "click") {
            i = skip_options(i + 1);
            auto button = i < args.size() ? number(args[i]) : std::nullopt;
            if (button && *button >= 1 && *button <= 3)
                plan.presses.push_back({*button, at});
        }
    }
    plan.end_at = at;
    return plan;
}

std::string dialog_text(GtkDialog* dialog)
{
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

} // namespace

// Each test process gets an X server of its own, so tests that run at the same
// time never click into each other's windows. It ends with the process.
void use_private_display()
{
    // Runs once per process; later calls return at once.
    static bool started = false;
    if (started)
        return;
    started = true;
    if (const char* shared = std::getenv("FENMARLO_TEST_DISPLAY"); shared && std::string(shared) == "shared")
        return;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        throw std::runtime_error("cannot make a pipe for Xvfb");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("cannot start Xvfb");
    if (pid == 0) {
        // Xvfb gets SIGTERM when the test process dies, so it never outlives it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(pipe_fds[0]);
        std::string fd = std::to_string(pipe_fds[1]);
        // With -displayfd, Xvfb writes its display number and a newline to the pipe once it is
        // ready.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
        // If exec fails the pipe closes with nothing written, so the reader sees an empty number
        // and throws.
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string number;
    char c;
    // Blocks until Xvfb is ready and has written the number, or until the pipe closes.
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(pipe_fds[0]);
    if (number.empty())
        throw std::runtime_error("Xvfb did not start (is it installed?)");
    setenv("DISPLAY", (":" + number).c_str(), 1);
    // Without the Wayland variable GTK opens the X display just set, which the gdk_x11 calls below
    // rely on.
    unsetenv("WAYLAND_DISPLAY");
    // No key repeats: a loaded machine may hold a key down between xdotool's press
    // and release for longer than the repeat delay, and type it twice. The server
    // forgets its settings when its last client leaves, so this connection stays
    // open until the process ends.
    static ::Display* const keyboard = XOpenDisplay(nullptr);
    if (!keyboard)
        throw std::runtime_error("cannot connect to Xvfb");
    XAutoRepeatOff(keyboard);
    // Both the core auto-repeat and the XKB RepeatKeys control are turned off.
    XkbChangeEnabledControls(keyboard, XkbUseCoreKbd, XkbRepeatKeysMask, 0);
    XSync(keyboard, False);
}

// Lists live WebKit web processes that are direct children of this process, read from /proc. The
// kernel keeps only the first 15 characters of a command name, hence the shortened prefix; zombies
// are skipped.
std::vector<pid_t> web_process_ids()
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only directories named by digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks, so read from its end.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        long parent = 0;
        // After the closing parenthesis come the state letter and then the parent's pid.
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2)
            continue;
        if (parent == getpid() && comm.starts_with("WebKitWebProces") && state != 'Z')
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Wires the program's own command dispatcher, its store service on data_dir, initialize_store as
// the setup hook and a fresh TaskRuntime, so the window runs on the real core.
HarnessOptions real_core(const std::filesystem::path& data_dir, KvStoreServiceOptions store_options)
{
    HarnessOptions options;
    options.commands = dispatch_command;
    options.store = shell::core_store_service(data_dir, store_options);
    options.store_init = [](AppHandlePtr app) { initialize_store(*app); };
    options.runtime = std::make_shared<TaskRuntime>();
    return options;
}

// The same file name always gives back the same store, so a second open in one service sees the
// values of the first.
Result<KvStoreOpened> MemoryStoreService::open(std::string_view file_name)
{
    std::lock_guard lock(m_mutex);
    auto& store = m_stores[std::string(file_name)];
    if (!store)
        store = std::make_shared<MemoryStore>();
    return KvStoreOpened{store, false};
}

// The display must be in place before the application and its windows are built.
ShellHarness::ShellHarness(HarnessOptions options)
{
    use_private_display();
    shell::StartupParts parts;
    parts.store = options.store ? options.store : std::make_shared<MemoryStoreService>();
    parts.store_init = std::move(options.store_init);
    parts.commands = std::move(options.commands);
    parts.runtime = m_runtime = std::move(options.runtime);
    if (options.build_context)
        parts.build_context = std::move(options.build_context);
    // Captures the list's handle, not this, and records each URL the application asks to open
    // instead of opening it.
    parts.launcher = [opened = m_opened](const std::string& url) -> Result<void> {
        opened->push_back(url);
        return {};
    };
    // Exits requested by the application do not end the test process; tests read them through
    // exit_status.
    parts.options.exit_process = [](int) {};
    if (options.page_reload_window)
        parts.options.page_reload_window = *options.page_reload_window;
    parts.options.stop_work = std::move(options.stop_work);
    // Fatal messages are collected, and any one of them also ends the setup wait below.
    parts.options.fatal = [this](std::string_view message) { m_fatal.emplace_back(message); };

    auto builder = shell::application_builder(parts);
    auto context = shell::build_context_on_thread(parts.build_context);
    if (!context)
        throw std::runtime_error("building the application context failed: " + context.error());
    auto app = builder.build(std::move(context).value());
    if (!app)
        throw std::runtime_error("building the application failed: " + app.error());
    m_shell = std::move(app).value();
    m_shell->start();
    if (options.wait_for_setup && !wait_until([this] { return m_shell->setup_done() || !m_fatal.empty(); }))
        throw std::runtime_error("the setup hook did not return");
}

// The dialog timeout goes first, as its callback uses this; then running commands end before the
// shell they would answer is destroyed.
ShellHarness::~ShellHarness()
{
    if (m_dialog_source)
        g_source_remove(m_dialog_source);
    // Commands still running would answer a page that is gone; let them end.
    if (m_runtime)
        m_runtime->wait_idle();
    m_shell.reset();
    // Let GTK and WebKit finish what the closed window left queued.
    pump_for(50ms);
}

shell::Window& ShellHarness::main_window()
{
    auto* window = m_shell->window("main");
    if (!window)
        throw std::runtime_error("there is no window labelled main yet");
    return *window;
}

// done is checked before each loop iteration, so a condition already true returns at once without
// pumping. The result is the last check: false when the deadline passed first.
bool ShellHarness::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wakes the blocking iteration now and then so `done` is checked even when
    // nothing else happens.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = false;
    while (!(met = done()) && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return met;
}

// Runs step on the main loop every 20 ms until it returns false; the heap copy of step is deleted
// when the source goes.
void ShellHarness::every_tick(std::function<bool()> step)
{
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
            return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new std::function<bool()>(std::move(step)),
        [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

void ShellHarness::pump_for(std::chrono::milliseconds time)
{
    auto until = std::chrono::steady_clock::now() + time;
    (void)wait_until([&] { return std::chrono::steady_clock::now() >= until; }, time + 1s);
}

// Ready means a main window exists, has a URI and is not loading, and its document reports
// complete; otherwise throws.
void ShellHarness::wait_for_page()
{
    bool loaded = wait_until([this] {
        auto* window = m_shell->window("main");
        return window && !webkit_web_view_is_loading(window->web_view()) &&
            webkit_web_view_get_uri(window->web_view()) != nullptr;
    });
    if (!loaded || !wait_for_js("document.readyState === 'complete'"))
        throw std::runtime_error("the page did not load");
}

namespace {

// Wraps body in an async function and returns its result as JSON text: "return 1 + 1;" gives "2",
// "return 'ok';" gives "\"ok\"", and no return value gives "null". Each entry of args is a string
// variable of that name in the script; a null world means the page's own.
void start_eval(WebKitWebView* view, std::string_view body, const std::map<std::string, std::string>& args,
    const char* world, std::function<void(Result<std::string>)> done)
{
    std::string wrapped = "const __value = await (async () => {\n";
    wrapped += body;
    wrapped += "\n})();\nreturn JSON.stringify(__value === undefined ? null : __value);";
    // The call does not take the floating reference of its arguments.
    GVariant* arguments = g_variant_ref_sink(string_arguments(args));
    webkit_web_view_call_async_javascript_function(view, wrapped.c_str(), static_cast<gssize>(wrapped.size()),
        arguments, world, nullptr, nullptr, on_eval_done, new EvalJob{std::move(done)});
    g_variant_unref(arguments);
}

} // namespace

void ShellHarness::eval_async(std::string_view body, const std::map<std::string, std::string>& args,
    std::function<void(Result<std::string>)> done)
{
    start_eval(view(), body, args, nullptr, std::move(done));
}

Result<std::string> ShellHarness::eval_in(const char* world, std::string_view body,
    const std::map<std::string, std::string>& args, std::chrono::milliseconds timeout)
{
    // Shared with the answer, which may come after this wait has given up (a page
    // held up for longer): it must not land in a frame that is gone.
    auto result = std::make_shared<std::optional<Result<std::string>>>();
    // The callback holds its own share of result, so an answer that arrives after a timeout still
    // has somewhere to go.
    start_eval(view(), body, args, world, [result](Result<std::string> r) { *result = std::move(r); });
    if (!wait_until([&] { return result->has_value(); }, timeout))
        return make_error("the script did not finish in time");
    return std::move(**result);
}

Result<std::string> ShellHarness::eval(
    std::string_view body, const std::map<std::string, std::string>& args, std::chrono::milliseconds timeout)
{
    return eval_in(nullptr, body, args, timeout);
}

Result<std::string> ShellHarness::eval_in_world(
    std::string_view world, std::string_view body, const std::map<std::string, std::string>& args)
{
    // The temporary string lives until eval_in returns, which covers the whole wait for the
    // answer.
    return eval_in(std::string(world).c_str(), body, args);
}

// Polls about every 20 ms; a script that fails or times out counts as not yet true. One slow eval
// may run past the deadline by its own timeout.
bool ShellHarness::wait_for_js(std::string_view expression, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Boolean makes any truthy value come back as the JSON text true.
    std::string body = "return Boolean(" + std::string(expression) + ");";
    while (std::chrono::steady_clock::now() < deadline) {
        auto value = eval(body);
        if (value && value.value() == "true")
            return true;
        pump_for(20ms);
    }
    return false;
}

Result<std::string> ShellHarness::invoke(std::string_view command, std::string_view args_json)
{
    // The command and its JSON arguments reach the script as the string variables cmd and args; a
    // resolved value comes back under ok and a thrown one as its message under err.
    auto outcome = eval(R"js(
        try {
            return { ok: await window.__FENMARLO__.invoke(cmd, args) };
        } catch (e) {
            return { err: e instanceof Error ? e.message : String(e) };
        })js",
        {{"cmd", std::string(command)}, {"args", std::string(args_json)}});
    // A script that failed or timed out is passed on as it came.
    if (!outcome)
        return outcome;
    auto parsed = json_parse_text(outcome.value());
    if (!parsed)
        return make_error("unreadable outcome: " + outcome.value());
    if (parsed.value().contains("ok"))
        return parsed.value()["ok"].get<std::string>();
    return make_error(parsed.value()["err"].get<std::string>());
}

// Returns the last visible message dialog among all toplevel windows, or null when none is open.
GtkDialog* ShellHarness::open_dialog() const
{
    GList* toplevels = gtk_window_list_toplevels();
    GtkDialog* found = nullptr;
    for (GList* item = toplevels; item; item = item->next) {
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_DIALOG(item->data);
    }
    g_list_free(toplevels);
    return found;
}

// A later call only changes the response the running timeout gives. Every 20 ms it answers at most
// one open dialog, recording its title (empty when none) and its text, until the destructor
// removes it.
void ShellHarness::answer_dialogs(GtkResponseType response)
{
    // A timeout, because the dialog runs a nested loop inside the setup hook: this
    // is what gets to run while it is open.
    m_dialog_response = response;
    if (m_dialog_source)
        return;
    m_dialog_source = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<ShellHarness*>(data);
            if (GtkDialog* dialog = self->open_dialog()) {
                self->m_dialogs.push_back({gtk_window_get_title(GTK_WINDOW(dialog)) ?: "", dialog_text(dialog)});
                gtk_dialog_response(dialog, self->m_dialog_response);
            }
            return G_SOURCE_CONTINUE;
        },
        this);
}

// Returns once the window reports closed or wait_until's timeout runs out, whichever comes first.
void ShellHarness::close_window()
{
    gtk_window_close(main_window().gtk_window());
    wait_until([this] { return main_window().closed(); });
}

// Sends WM_DELETE_WINDOW through a connection of its own, as a window manager does; false when the
// window is not realized, the display cannot be opened or the send fails.
bool ShellHarness::request_close()
{
    GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET(main_window().gtk_window()));
    ::Display* display = toplevel ? XOpenDisplay(nullptr) : nullptr;
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = gdk_x11_window_get_xid(toplevel);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

// Window origin plus widget offset plus the client point scaled by the zoom, truncated: origin
// (100, 50), offset (0, 0), zoom 1.5 and point (10, 20) give (115, 80).
std::pair<int, int> ShellHarness::screen_point(double client_x, double client_y)
{
    gint x = 0, y = 0;
    GtkWidget* widget = GTK_WIDGET(view());
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    double zoom = webkit_web_view_get_zoom_level(view());
    return {x + allocation.x + static_cast<int>(client_x * zoom), y + allocation.y + static_cast<int>(client_y * zoom)};
}

// The element is scrolled to the centre first so the point lies on screen; null when no element
// matches.
std::optional<std::pair<int, int>> ShellHarness::element_center(std::string_view selector)
{
    auto box = eval(R"js(
        const element = document.querySelector(selector);
        if (!element) return null;
        element.scrollIntoView({ block: 'center', inline: 'center' });
        const r = element.getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2];)js",
        {{"selector", std::string(selector)}});
    if (!box || box.value() == "null")
        return std::nullopt;
    auto point = json_parse_text(box.value());
    if (!point || !point.value().is_array())
        return std::nullopt;
    return screen_point(point.value()[0].get<double>(), point.value()[1].get<double>());
}

bool ShellHarness::click_at(std::pair<int, int> point, int button)
{
    return xdotool({"mousemove", "--sync", std::to_string(point.first), std::to_string(point.second), "click",
        std::to_string(button)});
}

bool ShellHarness::click(std::string_view selector)
{
    auto point = element_center(selector);
    return point && click_at(*point);
}

// Interpolates with integer division: from (0, 0) to (100, 0) in 3 steps moves to 33, 66 and 100,
// so the last step lands exactly on to. With steps of 0 or less it presses and releases where it
// started.
bool ShellHarness::drag(std::pair<int, int> from, std::pair<int, int> to, int steps)
{
    if (!xdotool({"mousemove", "--sync", std::to_string(from.first), std::to_string(from.second), "mousedown", "1"}))
        return false;
    for (int i = 1; i <= steps; ++i) {
        int x = from.first + (to.first - from.first) * i / steps;
        int y = from.second + (to.second - from.second) * i / steps;
        if (!xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}))
            return false;
    }
    return xdotool({"mouseup", "1"});
}

namespace {

// The X window id in decimal, as xdotool takes it.
std::string window_id(GtkWindow* window)
{
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
}

} // namespace

bool ShellHarness::type_text(std::string_view text)
{
    auto id = window_id(main_window().gtk_window());
    // --sync waits until the focus has moved; typing then leaves 20 ms between keys.
    return xdotool({"windowfocus", "--sync", id}) && xdotool({"type", "--delay", "20", std::string(text)});
}

bool ShellHarness::key(std::string_view keys)
{
    auto id = window_id(main_window().gtk_window());
    return xdotool({"windowfocus", "--sync", id}) && xdotool({"key", std::string(keys)});
}

// Empty when there is no main window or it is not realized yet.
std::optional<guint32> ShellHarness::server_time()
{
    auto* window = m_shell->window("main");
    GdkWindow* gdk_window = window ? gtk_widget_get_window(GTK_WIDGET(window->gtk_window())) : nullptr;
    if (!gdk_window)
        return std::nullopt;
    return gdk_x11_get_server_time(gdk_window);
}

// Returns true at once when there was no earlier press, it used another button, there is no
// window, or the two presses are known and farther apart than GTK's double-click distance.
bool ShellHarness::wait_out_double_click(int button, const std::optional<std::pair<int, int>>& at)
{
    if (!m_last_press || m_last_press->button != button)
        return true;
    auto* window = m_shell->window("main");
    if (!window)
        return true;
    // Read at every press: a desktop may change them while the test runs.
    gint time = 0;
    gint distance = 0;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(window->gtk_window())), "gtk-double-click-time", &time,
        "gtk-double-click-distance", &distance, nullptr);
    const auto& last = m_last_press->at;
    if (at && last && (std::abs(at->first - last->first) > distance || std::abs(at->second - last->second) > distance))
        return true;
    // The new press is stamped later than any time read now, and the last one
    // earlier than the time read after it: both on the server's clock, which
    // is the one GTK compares.
    const guint32 since = m_last_press->server_time;
    // Example: time 400 and the last press at 1000 keeps waiting at 1300 and stops at 1400.
    // Unsigned subtraction stays right when the server clock wraps; a missing clock ends the wait.
    return wait_until(
        [&] {
            auto now = server_time();
            return !now || static_cast<guint32>(*now - since) >= static_cast<guint32>(time);
        },
        std::chrono::milliseconds(time) + 60s);
}

bool ShellHarness::xdotool(const std::vector<std::string>& args)
{
    const auto plan = pointer_plan(args, m_pointer_at);
    // Only the command's first press is spaced from the last press of the command before.
    if (!plan.presses.empty() && !wait_out_double_click(plan.presses.front().button, plan.presses.front().at))
        return false;
    const bool done = run_xdotool(args);
    // A command that failed may have moved the pointer or pressed anyway.
    m_pointer_at = done ? plan.end_at : std::nullopt;
    if (!plan.presses.empty()) {
        auto at = done ? plan.presses.back().at : std::nullopt;
        auto now = server_time();
        // Without a server time no press is recorded, so the next press will not wait.
        m_last_press = now ? std::optional(Press{plan.presses.back().button, at, *now}) : std::nullopt;
    }
    return done;
}

// The child is not reaped by the spawn, so the child watch can collect its status.
bool ShellHarness::run_xdotool(const std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>("xdotool")};
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
            nullptr, nullptr, &pid, &error)) {
        g_clear_error(&error);
        return false;
    }
    // The pointer events come back to this process's loop, so keep pumping. The
    // status lives as long as the watch: a call that gave up waiting must not be
    // written to later.
    using ExitSlot = std::shared_ptr<std::optional<int>>;
    auto status = std::make_shared<std::optional<int>>();
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid, gint wait_status, gpointer data) { **static_cast<ExitSlot*>(data) = wait_status; },
        new ExitSlot(status), [](gpointer data) { delete static_cast<ExitSlot*>(data); });
    wait_until([&] { return status->has_value(); });
    // A timed-out xdotool is killed and the call reports failure.
    if (!status->has_value()) {
        ::kill(pid, SIGKILL); // the watch still collects it
        return false;
    }
    // Success needs a normal exit with status 0.
    return WIFEXITED(**status) && WEXITSTATUS(**status) == 0;
}

// Writes the visible part of the page to png_path; the flag is shared with the callback so an
// answer after the wait gives up still has somewhere to go, and a timeout counts as failure.
bool ShellHarness::snapshot(const std::string& png_path)
{
    auto saved = std::make_shared<std::optional<bool>>();
    struct Job {
        std::string path;
        std::shared_ptr<std::optional<bool>> saved;
    };
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            *job->saved = surface && cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
            if (surface)
                cairo_surface_destroy(surface);
        },
        new Job{png_path, saved});
    wait_until([&] { return saved->has_value(); });
    return saved->value_or(false);
}

} // namespace fenmarlo::testing
