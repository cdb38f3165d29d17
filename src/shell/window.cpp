// One window of the application: a GTK window holding the web view of one of the
// application's pages, and the rules for what that view may load.

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "app_origin.h"
#include "page_scripts.h"
#include "shell.h"

namespace fenmarlo::shell {

namespace {

bool may_load(std::string_view uri)
{
    // about:blank and about:srcdoc documents are written by the page itself; no
    // frame but the top one has the bridge.
    return is_app_url(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

GdkPixbuf* icon_pixbuf(const WindowIcon& icon)
{
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0)
        return nullptr;
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

void apply_window_settings(GtkWindow* window, const WindowConfig& config)
{
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    if (config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (config.maximized)
        gtk_window_maximize(window);
    if (config.fullscreen)
        gtk_window_fullscreen(window);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_focus_on_map(window, config.focus);
}

// Native, so that it shows even when the web process cannot run at all.
GtkWidget* error_page(GCallback on_reload, gpointer data)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget* heading = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(heading), "<b>The page stopped unexpectedly</b>");
    GtkWidget* text = gtk_label_new("It was reloaded once and stopped again soon after.");
    GtkWidget* reload = gtk_button_new_with_label("Reload");
    gtk_widget_set_halign(reload, GTK_ALIGN_CENTER);
    g_signal_connect(reload, "clicked", on_reload, data);
    gtk_container_add(GTK_CONTAINER(box), heading);
    gtk_container_add(GTK_CONTAINER(box), text);
    gtk_container_add(GTK_CONTAINER(box), reload);
    return box;
}

} // namespace

Window::Window(Shell& shell, const WindowConfig& config, WebKitWebContext* web_context, const PageScripts& scripts)
    : m_shell(shell), m_label(config.label), m_page_url(app_page_url(config.url))
{
    // GTK keeps toplevel windows alive itself; this reference outlives a close.
    m_window = GObjectRef<GtkWindow>::share(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    apply_window_settings(m_window.get(), config);
    if (GdkPixbuf* icon = icon_pixbuf(shell.context().default_window_icon)) {
        gtk_window_set_icon(m_window.get(), icon);
        g_object_unref(icon);
    }

    m_content = GObjectRef<WebKitUserContentManager>(webkit_user_content_manager_new());
    const std::string allow_pattern = std::string(app_url_prefix) + "*";
    const gchar* const allow_list[] = {allow_pattern.c_str(), nullptr};
    auto add_script = [&](const std::string& source, const char* world) {
        const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        const auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        WebKitUserScript* script = world
            ? webkit_user_script_new_for_world(source.c_str(), frames, time, world, allow_list, nullptr)
            : webkit_user_script_new(source.c_str(), frames, time, allow_list, nullptr);
        webkit_user_content_manager_add_script(m_content.get(), script);
        webkit_user_script_unref(script);
    };
    // The script messages do not say which frame sent them. So the handler lives
    // in a script world where only the bridge script runs, and that only in the
    // top frame: the page's world of any frame has no handler to post to.
    add_script(scripts.bridge, bridge_world_name);
    for (const auto& source : scripts.page)
        add_script(source, nullptr);
    std::string handler(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        m_content.get(), handler.c_str(), bridge_world_name);
    g_signal_connect(m_content.get(), ("script-message-with-reply-received::" + handler).c_str(),
        G_CALLBACK(on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    m_view = GObjectRef<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
        "user-content-manager", m_content.get(), "settings", settings, nullptr)));
    g_object_unref(settings);
    g_signal_connect(m_view.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view.get(), "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view.get(), "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(m_view.get(), "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(m_view.get(), "script-dialog", G_CALLBACK(on_script_dialog), this);
    g_signal_connect(m_window.get(), "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window.get(), "delete-event", G_CALLBACK(on_delete_event), this);

    m_pages = GObjectRef<GtkStack>(GTK_STACK(gtk_stack_new()));
    gtk_stack_add_named(m_pages.get(), GTK_WIDGET(m_view.get()), "page");
    gtk_stack_add_named(m_pages.get(), error_page(G_CALLBACK(on_reload_clicked), this), "error");
    gtk_widget_show_all(GTK_WIDGET(m_pages.get()));
    gtk_stack_set_visible_child_name(m_pages.get(), "page");
    gtk_container_add(GTK_CONTAINER(m_window.get()), GTK_WIDGET(m_pages.get()));
    if (config.visible) {
        gtk_widget_show_all(GTK_WIDGET(m_window.get()));
        if (config.focus)
            gtk_window_present(m_window.get());
    }
    webkit_web_view_load_uri(m_view.get(), m_page_url.c_str());
}

Window::~Window()
{
    if (m_content)
        g_signal_handlers_disconnect_by_data(m_content.get(), this);
    if (m_view)
        g_signal_handlers_disconnect_by_data(m_view.get(), this);
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window.get(), this);
        if (!m_closed)
            gtk_widget_destroy(GTK_WIDGET(m_window.get()));
    }
}

Result<void> Window::set_title(std::string_view title)
{
    if (m_closed)
        return make_error("The window " + m_label + " has been closed");
    gtk_window_set_title(m_window.get(), std::string(title).c_str());
    return {};
}

std::string Window::title() const
{
    const char* title = gtk_window_get_title(m_window.get());
    return title ? title : "";
}

gboolean Window::on_script_message(
    WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self)
{
    auto* window = static_cast<Window*>(self);
    window->m_shell.accept_page_call(*window, message, reply);
    return TRUE;
}

gboolean Window::on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Main frame and sub-frames alike: the window shows the application's own
        // content and nothing else. Links to other places open in the system
        // browser through the link-click handler.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && may_load(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // Nothing is downloaded.
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    // window.open(): no second view, whatever the address.
    return nullptr;
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self)
{
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* window = static_cast<Window*>(self);
        window->m_shell.page_replaced(*window);
    }
}

void Window::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self)
{
    auto* window = static_cast<Window*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory" : "it crashed";
    std::fprintf(stderr, "The page of the window %s stopped: %s\n", window->m_label.c_str(), why);
    window->m_shell.page_replaced(*window);
    // Only a process that ended of itself; one ended through the API was ended
    // on purpose.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        window->recover_from_crash();
}

void Window::recover_from_crash()
{
    if (m_closed)
        return;
    auto now = std::chrono::steady_clock::now();
    if (m_reloaded_after_crash && now - *m_reloaded_after_crash < m_shell.m_options.page_reload_window) {
        // Reloading again would most likely only end the same way, over and over.
        m_reloaded_after_crash.reset();
        gtk_stack_set_visible_child_name(m_pages.get(), "error");
        return;
    }
    m_reloaded_after_crash = now;
    webkit_web_view_load_uri(m_view.get(), (m_page_url + std::string(page_reloaded_mark)).c_str());
}

void Window::on_reload_clicked(GtkButton*, gpointer self)
{
    auto* window = static_cast<Window*>(self);
    gtk_stack_set_visible_child_name(window->m_pages.get(), "page");
    webkit_web_view_load_uri(window->m_view.get(), window->m_page_url.c_str());
}

gboolean Window::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer)
{
    // The page draws its own menus. A text field keeps the view's menu (cut,
    // copy, paste), without the entries that leave or reload the page: they
    // would throw away what the page has not saved.
    if (!webkit_hit_test_result_context_is_editable(hit))
        return TRUE;
    std::vector<WebKitContextMenuItem*> leaving;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
        switch (webkit_context_menu_item_get_stock_action(entry)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: leaving.push_back(entry); break;
        default: break;
        }
    }
    for (auto* entry : leaving)
        webkit_context_menu_remove(menu, entry);
    return FALSE;
}

namespace {

// The page's question, asked with the window's own OK/Cancel dialog while the
// page waits; closing the dialog counts as Cancel.
void ask_confirm(GtkWindow* parent, WebKitScriptDialog* question)
{
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", webkit_script_dialog_get_message(question));
    gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(parent));
    // Answered from the main loop, so the window goes on drawing meanwhile. The
    // last reference closes the question, as Cancel, also when the dialog goes
    // with its window unanswered.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* asked = static_cast<WebKitScriptDialog*>(data);
            webkit_script_dialog_confirm_set_confirmed(asked, response == GTK_RESPONSE_OK);
            webkit_script_dialog_close(asked);
            gtk_widget_destroy(GTK_WIDGET(self));
        }),
        webkit_script_dialog_ref(question),
        [](gpointer data, GClosure*) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(data)); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

} // namespace

gboolean Window::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self)
{
    // The page asks before it throws away unsaved changes. Left to WebKit, the
    // question is a box drawn inside the page and titled with the page's
    // address; asked here, it is the window's own dialog, like every other
    // question of the application.
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM)
        return FALSE;
    ask_confirm(static_cast<Window*>(self)->gtk_window(), dialog);
    return TRUE;
}

namespace {

// Whether the page lets the window close: it asks the user first when it holds
// unsaved changes. A page that has not set up its answer yet holds nothing.
constexpr std::string_view may_close_script = R"js(
    const mayClose = window.__fenmarloMayClose;
    return typeof mayClose === "function" ? (await mayClose()) !== false : true;)js";

struct CloseQuestion {
    std::weak_ptr<Shell> shell;
    std::string label;
};

} // namespace

gboolean Window::on_delete_event(GtkWidget*, GdkEvent*, gpointer self)
{
    // The window manager's close request (or the close button) goes to the page
    // first; the window stays until the page has answered.
    static_cast<Window*>(self)->ask_page_to_close();
    return TRUE;
}

void Window::ask_page_to_close()
{
    if (m_closed)
        return;
    if (m_close_asked) {
        // While the page's question is open, its dialog holds the input and this
        // request does not arrive. A page that never got to asking is stuck:
        // then a second request closes.
        if (!webkit_web_view_get_is_web_process_responsive(m_view.get()))
            close_now();
        return;
    }
    m_close_asked = true;
    webkit_web_view_call_async_javascript_function(m_view.get(), may_close_script.data(),
        static_cast<gssize>(may_close_script.size()), nullptr, nullptr, nullptr, nullptr, on_close_answer,
        new CloseQuestion{m_shell.weak_from_this(), m_label});
}

void Window::on_close_answer(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<CloseQuestion> question(static_cast<CloseQuestion*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // A page that cannot answer (its process ended, say) keeps nothing that
    // the window could save by staying.
    bool may_close = !value || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
    g_clear_error(&error);
    if (value)
        g_object_unref(value);
    auto shell = question->shell.lock();
    Window* window = shell ? shell->window(question->label) : nullptr;
    if (!window || window->m_closed)
        return;
    window->m_close_asked = false;
    if (may_close)
        window->close_now();
}

void Window::close_now()
{
    if (!m_closed)
        gtk_widget_destroy(GTK_WIDGET(m_window.get()));
}

void Window::on_destroy(GtkWidget*, gpointer self)
{
    auto* window = static_cast<Window*>(self);
    window->m_closed = true;
    window->m_shell.page_replaced(*window);
    // Closing the window ends the application; an earlier exit request keeps its
    // status.
    window->m_shell.request_exit(0);
}

} // namespace fenmarlo::shell
