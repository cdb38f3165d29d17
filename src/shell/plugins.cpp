/*
 * Implements the shell's plugins. The store plugin reports save failures and recoveries to pages
 * and saves pending changes on exit. The updater reads endpoints and a key from the configuration,
 * and the dialog plugin shows modal GTK message boxes. The opener opens URLs in the system's
 * handler after a scope check. A helper reads a string argument from a call's JSON arguments, with
 * a readable error.
 */
#include "plugins.h"

#include "base/console.h"
#include "page_scripts.h"
#include "app/store_save_event.h"

namespace fenmarlo::shell {

namespace {

// The dialog is parented on the main window only while it is open, otherwise it has no parent.
// gtk_dialog_run blocks in a nested loop until a response and returns its id.
int run_message_dialog(
    Shell* shell, GtkMessageType type, GtkButtonsType buttons, std::string_view title, std::string_view message)
{
    GtkWindow* parent = nullptr;
    if (shell) {
        if (auto* window = shell->window("main"); window && !window->closed())
            parent = window->gtk_window();
    }
    std::string text(message);
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    // Held so that a dialog destroyed with its parent still reads back safely.
    g_object_ref(dialog);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return response;
}

} // namespace

void StorePlugin::attach(Shell& shell)
{
    m_shell = &shell;
    if (!m_service)
        return;
    // Weak: the handle holds the service, which holds these reports.
    std::weak_ptr<AppHandle> handle = shell.handle();
    std::shared_ptr<EventHub> events = shell.event_hub();
    m_service->report_saves_to({
        .failed =
            [handle, events](std::string_view reason) {
                // The first save may fail before the page listens (the default
                // document is written at start-up), and the next failures of the
                // streak are not reported: a page that listens later still hears.
                events->retain(PageEvent{std::string(store_save_failed_event), store_save_failed_payload(reason), ""});
                if (auto app = handle.lock())
                    emit_store_save_failed(*app, reason);
            },
        .recovered =
            [handle, events] {
                // Kept no longer for pages that listen later; the pages that
                // listen now hear that the changes are saved again.
                events->release(store_save_failed_event);
                if (auto app = handle.lock())
                    emit_store_saved(*app);
            },
    });
}

void StorePlugin::on_exit()
{
    if (!m_service)
        return;
    // On a failed save the reason is printed and, when a shell is attached, the exit code becomes
    // 1.
    auto saved = m_service->save_pending();
    if (saved)
        return;
    print_stderr("Changes could not be saved: " + saved.error());
    if (m_shell)
        m_shell->fail_exit(1);
}

void UpdaterPlugin::attach(Shell& shell)
{
    // Absent or malformed settings are skipped without error. Non-string endpoints are dropped one
    // by one, and the pubkey is kept only when it is a string.
    const auto& settings = shell.context().config.plugins;
    if (!settings.is_object() || !settings.contains("updater"))
        return;
    const auto& updater = settings["updater"];
    if (updater.contains("endpoints") && updater["endpoints"].is_array()) {
        for (const auto& endpoint : updater["endpoints"])
            if (endpoint.is_string())
                m_endpoints.push_back(endpoint.get<std::string>());
    }
    if (updater.contains("pubkey") && updater["pubkey"].is_string())
        m_pubkey = updater["pubkey"].get<std::string>();
}

bool DialogPlugin::ask_ok_cancel(std::string_view title, std::string_view message)
{
    // Only the OK response counts as yes; Cancel or closing the dialog gives false.
    return run_message_dialog(m_shell, GTK_MESSAGE_INFO, GTK_BUTTONS_OK_CANCEL, title, message) == GTK_RESPONSE_OK;
}

void DialogPlugin::show_error(std::string_view title, std::string_view message)
{
    run_message_dialog(m_shell, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, title, message);
}

UrlLauncher system_url_launcher()
{
    // The error message is copied into text before g_clear_error frees the GError; a failure
    // without a GError reads "unknown error".
    return [](const std::string& url) -> Result<void> {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
            return {};
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return make_error("Failed to open " + url + ": " + text);
    };
}

std::vector<std::string> OpenerPlugin::page_scripts() const
{
    return {link_click_script()};
}

bool OpenerPlugin::handle(PluginCall& call)
{
    // Only commands other than open_url give false. Every open_url call gets exactly one reply, an
    // error or the JSON text null, and returns true.
    if (call.command != "open_url")
        return false;
    auto url = plugin_text_argument(call, "url");
    if (!url) {
        call.reply(std::move(url).take_error());
        return true;
    }
    // Refused when no shell is attached or the opener scope in the capabilities does not allow
    // this URL.
    if (!m_shell || !plugin_scope_allows(m_shell->context().capabilities, "opener", url.value())) {
        call.reply(make_error("Not allowed to open url " + url.value()));
        return true;
    }
    auto launched = m_launcher(url.value());
    if (!launched) {
        call.reply(std::move(launched).take_error());
        return true;
    }
    call.reply(std::string("null"));
    return true;
}

Result<std::string> plugin_text_argument(const PluginCall& call, std::string_view key)
{
    // Both errors share a prefix naming the key and the command, such as "invalid args `url` for
    // command `open_url`: " for the opener.
    auto prefix = "invalid args `" + std::string(key) + "` for command `" + call.command + "`: ";
    if (!call.args.is_object() || !call.args.contains(key))
        return make_error(prefix + "command " + call.command + " missing required key " + std::string(key));
    const auto& value = call.args.at(std::string(key));
    if (!value.is_string())
        return make_error(prefix + "invalid type: " + json_value_description(value) + ", expected a string");
    return value.get<std::string>();
}

} // namespace fenmarlo::shell
