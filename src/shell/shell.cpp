// The application: its builder, its start, its end, and the application handle
// that commands receive.

#include "shell.h"

#include <glib-unix.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>

#include "app_origin.h"
#include "tools/child_process.h"
#include "kvstore/store_file.h"
#include "main_thread.h"
#include "page_scripts.h"
#include "page_serve.h"
#include "plugins.h"

namespace fenmarlo::shell {

namespace {

// Fills 32 bytes with getrandom, looping because a call may return fewer bytes than asked, then
// hex-encodes them as 64 lowercase characters, e.g. byte 0xa7 becomes "a7". A read error stops the
// process.
std::string random_token()
{
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0)
            fatal_stop("Cannot read random bytes for the page token");
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += hex[byte >> 4];
        token += hex[byte & 15];
    }
    return token;
}

// Any URI that is null or fails is_app_url gets 404; otherwise the request path is served from the
// context's page files. The body is copied into GBytes, and the local references to the response,
// stream and bytes are dropped after finishing.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    const auto& files = static_cast<Shell*>(data)->context().page_files;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    PageResponse response;
    if (!uri || !is_app_url(uri)) {
        response = error_response(404, "Not found");
    } else {
        response = page_file_serve(files, webkit_uri_scheme_request_get_path(request));
    }
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The handle that commands and background work keep. It may outlive the shell
// and is used from any thread, so it holds only what is safe there, and reaches
// the shell itself only on the main thread.
class ShellAppHandle final : public AppHandle {
public:
    ShellAppHandle(std::weak_ptr<Shell> shell, std::shared_ptr<StoreService> store, std::shared_ptr<EventHub> events,
        std::shared_ptr<ExitState> exit, std::shared_ptr<TaskRuntime> runtime)
        : m_shell(std::move(shell))
        , m_store(std::move(store))
        , m_events(std::move(events))
        , m_exit(std::move(exit))
        , m_runtime(std::move(runtime))
    {
    }

    // Without a store service every open fails. A store-in-use failure is also shown to the user,
    // at most once, before the error is returned to the caller.
    Result<KvStoreOpened> kv_store_open(std::string_view file_name) override
    {
        if (!m_store)
            return make_error("The store plug-in is not registered");
        auto opened = m_store->open(file_name);
        if (!opened && is_store_in_use_error(opened.error()))
            tell_store_in_use(opened.error());
        return opened;
    }

    // push() reports whether delivery must be woken; only then is deliver_events scheduled,
    // through a weak pointer so nothing runs once the shell is gone.
    Result<void> emit_event(std::string_view name, EventPayload payload, std::string_view coalesce_key) override
    {
        // The payload is read only when the page is handed it (deliver_events).
        bool wake = m_events->push(PageEvent{std::string(name), std::move(payload), std::string(coalesce_key)});
        if (wake) {
            run_on_main([shell = m_shell] {
                if (auto locked = shell.lock())
                    locked->deliver_events();
            });
        }
        return {};
    }

    // Off the main thread the caller blocks in future.get() until the main thread has asked, so
    // the promise captured by reference is still alive when the lambda sets it.
    bool ask_ok_cancel(std::string_view title, std::string_view message) override
    {
        if (on_main_thread())
            return ask_here(title, message);
        std::promise<bool> answer;
        auto future = answer.get_future();
        run_on_main([this, &answer, title = std::string(title), message = std::string(message)] {
            answer.set_value(ask_here(title, message));
        });
        return future.get();
    }

    // The first status is kept and later ones are ignored; check_exit then decides on the main
    // thread, and it does nothing until the setup hook has returned.
    void request_exit(int status) override
    {
        {
            std::lock_guard lock(m_exit->mutex);
            if (!m_exit->status)
                m_exit->status = status;
        }
        run_on_main([shell = m_shell] {
            if (auto locked = shell.lock())
                locked->check_exit();
        });
    }

    TaskRuntime& runtime() override
    {
        if (!m_runtime)
            fatal_stop("The application was built without a task runtime");
        return *m_runtime;
    }

private:
    // A window started from the desktop has no terminal for the line on standard
    // error: the user sees why it ends. The application ends after the store
    // initialisation has failed, so once is enough.
    void tell_store_in_use(const std::string& text)
    {
        // exchange() makes the dialog appear once even when several threads hit the error.
        if (m_told_in_use.exchange(true))
            return;
        auto show = [shell = m_shell, text] {
            auto locked = shell.lock();
            if (auto dialog = locked ? locked->plugin<DialogPlugin>() : nullptr)
                dialog->show_error("Store in use", text);
        };
        if (on_main_thread())
            show();
        else
            run_on_main(std::move(show));
    }

    // Without a shell or a dialog plug-in, the title is printed and the answer is false, as if
    // Cancel had been chosen.
    bool ask_here(std::string_view title, std::string_view message)
    {
        auto shell = m_shell.lock();
        auto dialog = shell ? shell->plugin<DialogPlugin>() : nullptr;
        if (!dialog) {
            std::fprintf(stderr, "No dialog plug-in to ask: %s\n", std::string(title).c_str());
            return false;
        }
        return dialog->ask_ok_cancel(title, message);
    }

    std::weak_ptr<Shell> m_shell;
    std::shared_ptr<StoreService> m_store;
    std::shared_ptr<EventHub> m_events;
    std::shared_ptr<ExitState> m_exit;
    std::shared_ptr<TaskRuntime> m_runtime;
    std::atomic<bool> m_told_in_use = false;
};

} // namespace

void exit_process_now(int status)
{
    // Tool servers a run was still talking to go with us, as they would at a
    // normal exit.
    child_end_all();
    std::fflush(stdout);
    std::fflush(stderr);
    // Nothing is left to save; static destructors and atexit handlers of the
    // toolkit would only race with threads that are still running.
    _exit(status);
}

// Status 101 marks a fatal stop, set apart from a requested exit status.
void fatal_stop(std::string_view message)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    exit_process_now(101);
}

// Filling in the defaults here lets later code call exit_process and fatal without checking for
// empty functions. The token is drawn once per shell.
Shell::Shell(AppContext context, ShellOptions options)
    : m_context(std::move(context))
    , m_options(std::move(options))
    , m_token(random_token())
    , m_events(std::make_shared<EventHub>())
    , m_exit(std::make_shared<ExitState>())
{
    if (!m_options.exit_process)
        m_options.exit_process = exit_process_now;
    if (!m_options.fatal)
        m_options.fatal = fatal_stop;
}

// Windows hold a reference to this shell, so they are destroyed first; the web-context handlers
// registered with this shell as data are then disconnected.
Shell::~Shell()
{
    m_windows.clear();
    if (m_web_context)
        g_signal_handlers_disconnect_by_data(m_web_context.get(), this);
}

// Linear search; the first window with the label wins, nullptr if none.
Window* Shell::window(std::string_view label) const
{
    for (const auto& window : m_windows)
        if (window->label() == label)
            return window.get();
    return nullptr;
}

// Only the first call schedules on_ready. It runs from the event loop through a weak pointer, so a
// shell that is destroyed before the loop runs is skipped.
void Shell::start()
{
    if (m_started)
        return;
    m_started = true;
    run_on_main([shell = weak_from_this()] {
        if (auto locked = shell.lock())
            locked->on_ready();
    });
}

// Exceptions from the setup hook are turned into errors; a failure goes to the fatal option and
// the queued calls are not served.
void Shell::on_ready()
{
    create_windows();
    if (m_setup) {
        Result<void> done;
        try {
            done = m_setup(*this);
        } catch (const std::exception& e) {
            done = make_error(e.what());
        }
        if (!done) {
            m_options.fatal("Failed to setup app: " + done.error());
            return;
        }
    }
    m_setup_done = true;
    // An exit requested during setup only takes effect here, once m_setup_done is set.
    check_exit();
    // Calls that the page made while the setup hook held the main thread (its
    // dialog runs a nested event loop), in the order they came.
    while (!m_quitting && !m_queued.empty()) {
        auto call = std::move(m_queued.front());
        m_queued.pop_front();
        serve_call(std::move(call));
    }
}

// The bridge script carries the token; page scripts are the shell's own bridge script, then each
// plug-in's scripts in registration order. Only windows configured with create are made.
void Shell::create_windows()
{
    PageScripts scripts{.bridge = bridge_script(m_token), .page = {page_bridge_script()}};
    for (const auto& plugin : m_plugins)
        for (auto& script : plugin->page_scripts())
            scripts.page.push_back(std::move(script));
    for (const auto& config : m_context.config.windows) {
        if (config.create)
            m_windows.push_back(std::make_unique<Window>(*this, config, m_web_context.get(), scripts));
    }
}

// Iterates the loop until m_quitting, runs the end work, then hands the status to exit_process,
// with 0 when no exit was requested.
void Shell::run()
{
    start();
    end_on_signals();
    while (!m_quitting)
        g_main_context_iteration(nullptr, TRUE);
    finish();
    m_options.exit_process(exit_status().value_or(0));
    // A replaced exit_process may return, so the process still ends here.
    exit_process_now(exit_status().value_or(0));
}

// Each signal requests exit with status 128 + signal, e.g. SIGTERM (15) gives 143. The source
// stays installed, but a repeat cannot change the status because the first request wins. The heap
// SignalExit is freed by the destroy notify.
void Shell::end_on_signals()
{
    // Ending by a signal still writes the store's pending saves.
    struct SignalExit {
        std::weak_ptr<Shell> shell;
        int status;
    };
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, signal_number,
            [](gpointer data) -> gboolean {
                auto* exit = static_cast<SignalExit*>(data);
                if (auto shell = exit->shell.lock())
                    shell->request_exit(exit->status);
                return G_SOURCE_CONTINUE;
            },
            new SignalExit{weak_from_this(), 128 + signal_number},
            [](gpointer data) { delete static_cast<SignalExit*>(data); });
    }
}

void Shell::request_exit(int status)
{
    // Delegating to the handle applies the same first-request rule and main-thread check as
    // requests made by commands.
    m_handle->request_exit(status);
}

void Shell::fail_exit(int status)
{
    std::lock_guard lock(m_exit->mutex);
    // Unlike request_exit, this overwrites any status already requested.
    m_exit->status = status;
}

std::optional<int> Shell::exit_status() const
{
    std::lock_guard lock(m_exit->mutex);
    return m_exit->status;
}

void Shell::check_exit()
{
    if (m_setup_done && exit_status())
        m_quitting = true;
}

// Runs once. Work is stopped before the plug-ins' exit work, so anything it stores on the way out
// is saved along with the rest.
void Shell::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_options.stop_work)
        m_options.stop_work();
    for (const auto& plugin : m_plugins)
        plugin->on_exit();
}

ShellBuilder& ShellBuilder::plugin(std::shared_ptr<Plugin> plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler)
{
    m_commands = std::move(handler);
    return *this;
}

ShellBuilder& ShellBuilder::runtime(std::shared_ptr<TaskRuntime> runtime)
{
    m_runtime = std::move(runtime);
    return *this;
}

ShellBuilder& ShellBuilder::options(ShellOptions options)
{
    m_options = std::move(options);
    return *this;
}

Result<std::shared_ptr<Shell>> ShellBuilder::build(AppContext context)
{
    // gtk_init_check fails without a display, and the calling thread becomes the main thread for
    // on_main_thread and run_on_main.
    if (!gtk_init_check(nullptr, nullptr))
        return make_error("cannot open the display");
    set_main_thread();

    // The constructor is private, so make_shared cannot be used.
    std::shared_ptr<Shell> shell(new Shell(std::move(context), std::move(m_options)));
    shell->m_plugins = std::move(m_plugins);
    shell->m_setup = std::move(m_setup);
    shell->m_commands = std::move(m_commands);

    std::shared_ptr<StoreService> store;
    // plugin<> returns the first StorePlugin registered; without one the handle has no store
    // service.
    if (auto plugin = shell->plugin<StorePlugin>())
        store = plugin->service();
    shell->m_handle = std::make_shared<ShellAppHandle>(shell, store, shell->m_events, shell->m_exit, m_runtime);

    shell->m_web_context = GObjectRef<WebKitWebContext>(webkit_web_context_new());
    auto* web_context = shell->m_web_context.get();
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string scheme(app_scheme);
    // Secure, so the page has what a secure context offers (crypto.randomUUID).
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context), scheme.c_str());
    // The scheme handler gets the raw shell pointer as its data.
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_scheme_request, shell.get(), nullptr);

    // Plug-ins are attached last, when the handle and web context already exist.
    for (const auto& plugin : shell->m_plugins)
        plugin->attach(*shell);
    return shell;
}

} // namespace fenmarlo::shell
