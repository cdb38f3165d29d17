// The web process of the real window ending abnormally: the page is reloaded
// once and says so; ending again soon after shows the window's own error page,
// whose "Reload" button brings the page back. "Soon" is the shell's reload
// window, given here as long or as nothing, so no test waits for a clock.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>

#include "harness.h"
#include "temp_dir.h"

namespace fenmarlo::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view reloaded_message = "The page stopped unexpectedly and was reloaded";
const std::string app_page = "fenmarlo://localhost/index.html";
const std::string reloaded_page = app_page + "?reloaded-after-crash";

// Kills every web content process of this test's window, each by its id, as a
// crash would end it.
int kill_web_processes()
{
    int killed = 0;
    for (pid_t pid : web_process_ids())
        if (::kill(pid, SIGKILL) == 0)
            ++killed;
    return killed;
}

// Every banner each document shows, from its start: a banner lasts 3000 ms,
// which a slow machine may not poll in time.
void record_banners(WebKitWebView* view)
{
    WebKitUserScript* script = webkit_user_script_new(R"js(
        window.__banners = [];
        new MutationObserver(() => {
            const toast = document.querySelector('[data-testid=status-toast]');
            const seen = window.__banners;
            if (toast && seen[seen.length - 1] !== toast.textContent) seen.push(toast.textContent);
        }).observe(document, { subtree: true, childList: true, characterData: true });)js",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
}

// The addresses of the documents the view committed to, in order.
struct Commits {
    explicit Commits(WebKitWebView* view) : m_view(view)
    {
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
            if (event == WEBKIT_LOAD_COMMITTED)
                static_cast<Commits*>(self)->uris.emplace_back(webkit_web_view_get_uri(v));
        }),
            this);
    }
    ~Commits() { g_signal_handlers_disconnect_by_data(m_view, this); }
    std::vector<std::string> uris;

private:
    WebKitWebView* m_view;
};

template <typename Widget> void collect(GtkWidget* root, GType type, std::vector<Widget*>& found)
{
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type))
        found.push_back(reinterpret_cast<Widget*>(root));
    if (!GTK_IS_CONTAINER(root))
        return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* child = children; child; child = child->next)
        collect(GTK_WIDGET(child->data), type, found);
    g_list_free(children);
}

class CrashedPage {
public:
    explicit CrashedPage(std::chrono::milliseconds reload_window) : app(options(data.path(), reload_window))
    {
        app.wait_for_page();
        record_banners(app.view());
        commits.emplace(app.view());
    }

    static HarnessOptions options(const fs::path& data_dir, std::chrono::milliseconds reload_window)
    {
        HarnessOptions options = real_core(data_dir);
        options.page_reload_window = reload_window;
        return options;
    }

    GtkStack* pages()
    {
        std::vector<GtkStack*> stacks;
        collect(GTK_WIDGET(app.main_window().gtk_window()), GTK_TYPE_STACK, stacks);
        return stacks.size() == 1 ? stacks.front() : nullptr;
    }
    std::string shown()
    {
        const char* name = pages() ? gtk_stack_get_visible_child_name(pages()) : nullptr;
        return name ? name : "";
    }

    // Until the view has committed to `count` documents since the test began and
    // the last of them has loaded and mounted the page.
    bool wait_for_document(std::size_t count)
    {
        return app.wait_until(
                   [&] { return commits->uris.size() >= count && !webkit_web_view_is_loading(app.view()); }) &&
            commits->uris.size() == count &&
            app.wait_for_js("document.querySelector('[data-testid=side-panel]') !== null");
    }

    bool banner_seen(std::string_view message)
    {
        return app.wait_for_js("window.__banners?.includes(" + JsonValue(std::string(message)).dump() + ")");
    }
    std::string banners()
    {
        auto seen = app.eval("return window.__banners;");
        return seen ? seen.value() : seen.error();
    }

    // The store answers through the reloaded page, and its flow is listed.
    bool page_works()
    {
        return app.wait_for_js("[...document.querySelectorAll('[data-testid^=\"flow-row-\"]')]"
                               ".some((row) => row.textContent === 'Kept')");
    }

    TempDir data;
    ShellHarness app;
    std::optional<Commits> commits;
};

TEST(PageCrash, ReloadedOnceWithABannerThenTheErrorPageWhoseReloadButtonBringsThePageBack)
{
    // Every second crash counts as soon after the reload.
    CrashedPage page(std::chrono::hours(24));
    ASSERT_TRUE(page.app.invoke("create_flow", R"({"name":"Kept"})").ok());
    ASSERT_EQ(page.shown(), "page");

    ASSERT_GT(kill_web_processes(), 0);
    ASSERT_TRUE(page.wait_for_document(1));
    EXPECT_EQ(page.commits->uris, std::vector<std::string>{reloaded_page});
    EXPECT_TRUE(page.banner_seen(reloaded_message)) << page.banners();
    // The mark does not outlive the page that showed it.
    EXPECT_EQ(page.app.eval("return location.href;").value(), JsonValue(app_page).dump());
    EXPECT_TRUE(page.page_works());
    EXPECT_EQ(page.shown(), "page");

    ASSERT_GT(kill_web_processes(), 0);
    ASSERT_TRUE(page.app.wait_until([&] { return page.shown() == "error"; }));
    // The error page is shown instead of a reload, not beside one.
    EXPECT_EQ(page.commits->uris.size(), 1u);
    std::vector<GtkLabel*> labels;
    collect(GTK_WIDGET(page.pages()), GTK_TYPE_LABEL, labels);
    std::vector<std::string> texts;
    for (auto* label : labels)
        texts.emplace_back(gtk_label_get_text(label));
    EXPECT_EQ(texts,
        (std::vector<std::string>{
            "The page stopped unexpectedly", "It was reloaded once and stopped again soon after.", "Reload"}));

    std::vector<GtkButton*> buttons;
    collect(GTK_WIDGET(page.pages()), GTK_TYPE_BUTTON, buttons);
    ASSERT_EQ(buttons.size(), 1u);
    GtkWidget* reload = GTK_WIDGET(buttons.front());
    ASSERT_TRUE(page.app.wait_until(
        [&] { return gtk_widget_get_mapped(reload) && gtk_widget_get_allocated_width(reload) > 1; }));
    GtkWidget* toplevel = GTK_WIDGET(page.app.main_window().gtk_window());
    int x = 0, y = 0, origin_x = 0, origin_y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(reload, toplevel, gtk_widget_get_allocated_width(reload) / 2,
        gtk_widget_get_allocated_height(reload) / 2, &x, &y));
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &origin_x, &origin_y);
    ASSERT_TRUE(page.app.click_at({origin_x + x, origin_y + y}));

    // The one load since the first reload is the plain page, by the button.
    ASSERT_TRUE(page.wait_for_document(2));
    EXPECT_EQ(page.commits->uris, (std::vector<std::string>{reloaded_page, app_page}));
    EXPECT_EQ(page.shown(), "page");
    EXPECT_TRUE(page.page_works());
    EXPECT_EQ(page.banners(), "[]");

    // The button started afresh: the next crash is reloaded once again.
    ASSERT_GT(kill_web_processes(), 0);
    ASSERT_TRUE(page.wait_for_document(3));
    EXPECT_EQ(page.commits->uris.back(), reloaded_page);
    EXPECT_TRUE(page.banner_seen(reloaded_message)) << page.banners();
    EXPECT_EQ(page.shown(), "page");
}

TEST(PageCrash, ACrashAfterTheReloadWindowIsReloadedAgain)
{
    // No crash counts as soon after the reload.
    CrashedPage page(std::chrono::milliseconds(0));
    ASSERT_TRUE(page.app.invoke("create_flow", R"({"name":"Kept"})").ok());
    for (std::size_t crash = 1; crash <= 2; ++crash) {
        ASSERT_GT(kill_web_processes(), 0) << crash;
        ASSERT_TRUE(page.wait_for_document(crash)) << crash;
        EXPECT_EQ(page.commits->uris.back(), reloaded_page);
        EXPECT_TRUE(page.banner_seen(reloaded_message)) << page.banners();
        EXPECT_TRUE(page.page_works());
        EXPECT_EQ(page.shown(), "page");
    }
}

// The reloaded page shows again what was open: the flow with the edits it had not
// saved, still unsaved, and then a server.
TEST(PageCrash, TheReloadedPageReopensWhatWasOpenWithItsUnsavedEdits)
{
    // Every crash is reloaded.
    CrashedPage page(std::chrono::milliseconds(0));
    auto& app = page.app;
    // Made in the side panel, which opens the new flow.
    ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=new-flow-name]') !== null"));
    ASSERT_TRUE(app.click("[data-testid=new-flow-name]"));
    ASSERT_TRUE(app.type_text("Edited"));
    ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=new-flow-name]').value === 'Edited'"));
    ASSERT_TRUE(app.click("[data-testid=create-flow]"));
    const std::string name_field = "[data-testid=flow-editor] input[aria-label=\"Flow name\"]";
    const std::string name_value = "document.querySelector('" + name_field + "')?.value";
    const std::string save_enabled = "document.querySelector('[data-testid=flow-editor] button')?.disabled === false";
    ASSERT_TRUE(app.wait_for_js(name_value + " === 'Edited'"));
    auto flows = json_parse_text(app.invoke("get_flow_store").value()).value()["flows"];
    ASSERT_EQ(flows.size(), 1u);
    const std::string flow_id = flows.begin().key();
    const std::string flow_row = "[data-testid=\"flow-row-" + flow_id + "\"]";
    ASSERT_TRUE(app.click(name_field));
    ASSERT_TRUE(app.key("End"));
    ASSERT_TRUE(app.type_text(" twice"));
    ASSERT_TRUE(app.wait_for_js(name_value + " === 'Edited twice' && " + save_enabled));
    // The page keeps its edits once it has drawn them; a crash before that loses
    // the last key, so the kill waits for what is kept.
    ASSERT_TRUE(app.wait_for_js("JSON.parse(sessionStorage.getItem('fenmarlo.flowDraft'))?.name === 'Edited twice'"));

    ASSERT_GT(kill_web_processes(), 0);
    ASSERT_TRUE(page.wait_for_document(1));
    EXPECT_TRUE(page.banner_seen(reloaded_message)) << page.banners();
    // The edit is back, unsaved: the stored flow still has its old name.
    EXPECT_TRUE(app.wait_for_js(name_value + " === 'Edited twice' && " + save_enabled));
    EXPECT_TRUE(app.wait_for_js("document.querySelector('" + flow_row + "')?.classList.contains('bg-blue-100')"));
    auto stored = json_parse_text(app.invoke("get_flow", R"({"flowId":")" + flow_id + R"("})").value()).value();
    EXPECT_EQ(stored["name"], "Edited");
    ASSERT_TRUE(app.click("[data-testid=flow-editor] button"));
    ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=flow-editor] button')?.disabled === true"));
    stored = json_parse_text(app.invoke("get_flow", R"({"flowId":")" + flow_id + R"("})").value()).value();
    EXPECT_EQ(stored["name"], "Edited twice");

    ASSERT_TRUE(app.click("[data-testid=new-server-name]"));
    ASSERT_TRUE(app.type_text("Srv"));
    ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=new-server-name]').value === 'Srv'"));
    ASSERT_TRUE(app.click("[data-testid=create-server]"));
    const std::string server_shown = "document.querySelector(\"input[placeholder='Server name']\")?.value === 'Srv'";
    ASSERT_TRUE(app.wait_for_js(server_shown));
    ASSERT_TRUE(app.wait_for_js("JSON.parse(sessionStorage.getItem('fenmarlo.openItem'))?.kind === 'server'"));
    // An unsaved command, kept once the page has drawn it.
    const std::string command_field = "input[placeholder='Command to run']";
    const std::string command_value = "document.querySelector(\"" + command_field + "\")?.value";
    const std::string server_save =
        "[...document.querySelectorAll('button')].find(b => b.textContent === 'Save Changes')";
    ASSERT_TRUE(app.click(command_field));
    ASSERT_TRUE(app.type_text("node"));
    ASSERT_TRUE(app.wait_for_js(command_value + " === 'node' && " + server_save + "?.disabled === false"));
    ASSERT_TRUE(
        app.wait_for_js("JSON.parse(sessionStorage.getItem('fenmarlo.serverDraft'))?.values?.command === 'node'"));
    auto servers = json_parse_text(app.invoke("get_flow_store").value()).value()["servers"];
    ASSERT_EQ(servers.size(), 1u);
    const std::string server_id = servers.begin().key();
    const std::string get_server = R"({"serverId":")" + server_id + R"("})";

    ASSERT_GT(kill_web_processes(), 0);
    ASSERT_TRUE(page.wait_for_document(2));
    EXPECT_TRUE(app.wait_for_js(server_shown));
    EXPECT_TRUE(app.wait_for_js("document.querySelector('[data-testid=flow-editor]') === null"));
    // The command is back, unsaved, and Save writes it.
    EXPECT_TRUE(app.wait_for_js(command_value + " === 'node' && " + server_save + "?.disabled === false"));
    EXPECT_EQ(json_parse_text(app.invoke("get_server", get_server).value()).value()["command"], "");
    auto save_box =
        json_parse_text(app.eval("const b = " + server_save +
                               "; b.scrollIntoView({ block: 'center' }); const r = b.getBoundingClientRect();"
                               " return [r.left + r.width / 2, r.top + r.height / 2];")
                            .value())
            .value();
    ASSERT_TRUE(app.click_at(app.screen_point(save_box[0].get<double>(), save_box[1].get<double>())));
    ASSERT_TRUE(app.wait_for_js(server_save + "?.disabled === true"));
    EXPECT_EQ(json_parse_text(app.invoke("get_server", get_server).value()).value()["command"], "node");
}

} // namespace
} // namespace fenmarlo::testing
