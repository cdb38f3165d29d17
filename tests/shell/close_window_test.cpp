// Closing the real window: the window manager's close request asks before
// unsaved work is thrown away, and a run cut off by the end of the application,
// by a close or by a signal, is stored as a failed run that the next start shows.
// The tests that end runs do it for the whole process, for good: ctest runs each
// test in a process of its own (run by hand, give --gtest_filter one test).

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "engine/flow_executor.h"
#include "core_services.h"
#include "harness.h"
#include "temp_dir.h"

namespace fenmarlo::testing {
namespace {

JsonValue node(const char* id, const char* type, double x, JsonValue data = JsonValue::object())
{
    return {{"id", id}, {"position", {{"x", x}, {"y", 100.0}}}, {"type", type}, {"data", std::move(data)}};
}

JsonValue edge(const char* source, const char* target)
{
    return {{"id", std::string(source) + "-" + target}, {"source", source}, {"source_handle", "output"},
        {"target", target}, {"target_handle", "input"}};
}

JsonValue eval_data(const char* expression)
{
    return {{"expression", expression}, {"inputs", JsonValue::array()}};
}

// A store file holding `flows` and `servers` (id to record).
std::string store_file(JsonValue flows, JsonValue servers = JsonValue::object())
{
    return json_compact_text({{"flow-store",
        {{"app_version", "0.0.5"}, {"flows", std::move(flows)}, {"servers", std::move(servers)},
            {"runs", JsonValue::object()}}}});
}

// Trigger -> "41 + 1" -> a script that never ends -> display.
JsonValue endless_flow()
{
    return {{"name", "Endless"},
        {"nodes",
            {node("t", "manualTriggerNode", 0), node("f", "evalNode", 300, eval_data("41 + 1")),
                node("e", "evalNode", 700, eval_data("while (true) {}")), node("d", "displayNode", 1100)}},
        {"edges", {edge("t", "f"), edge("f", "e"), edge("e", "d")}}};
}

JsonValue stored_document(const TempDir& data)
{
    auto file = json_parse_text(read_file(data / "store.json"));
    EXPECT_TRUE(file.ok());
    return file.ok() ? file.value()["flow-store"] : JsonValue();
}

const std::string flow_name_field = "[data-testid=flow-editor] input[aria-label=\"Flow name\"]";
// The flow canvas and the server editor each have one.
const std::string save_enabled =
    "[...document.querySelectorAll('button')].find(b => b.textContent === 'Save Changes')?.disabled === false";

// The open flow renamed by typing, as a user does; the change is not saved.
void rename_open_flow(ShellHarness& app, const std::string& added)
{
    ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=flow-editor][data-view-ready]') !== null"));
    ASSERT_TRUE(app.click(flow_name_field));
    ASSERT_TRUE(app.key("End"));
    ASSERT_TRUE(app.type_text(added));
    ASSERT_TRUE(app.wait_for_js(save_enabled));
}

// The first close request is answered Cancel: the window stays with what it
// shows, and the second one, answered OK, closes it. `kept` holds in the page
// as long as nothing was thrown away.
void cancel_then_close(ShellHarness& app, const std::string& question, const std::string& kept)
{
    ASSERT_TRUE(app.wait_for_js(kept));
    app.answer_dialogs(GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(app.request_close());
    ASSERT_TRUE(app.wait_until([&] { return app.dialogs_seen().size() == 1; }));
    EXPECT_EQ(app.dialogs_seen()[0].message, question);
    EXPECT_EQ(app.dialogs_seen()[0].title, "fenmarlo - 0.0.5");
    // The page answers its calls in order: once this one is answered, the
    // window has had the page's answer to the close request.
    ASSERT_TRUE(app.eval("return true;").ok());
    EXPECT_FALSE(app.main_window().closed());
    EXPECT_FALSE(app.exit_status().has_value());
    EXPECT_EQ(app.eval("return Boolean(" + kept + ");").value(), "true");

    app.answer_dialogs(GTK_RESPONSE_OK);
    ASSERT_TRUE(app.request_close());
    ASSERT_TRUE(app.wait_until([&] { return app.main_window().closed(); }));
    ASSERT_EQ(app.dialogs_seen().size(), 2u);
    EXPECT_EQ(app.dialogs_seen()[1].message, question);
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    app.shell().finish();
}

TEST(CloseRequest, WithNothingUnsavedClosesWithoutAQuestion)
{
    TempDir data;
    write_file(data / "store.json", store_file({{"f1", endless_flow()}}));
    ShellHarness app(real_core(data.path()));
    app.wait_for_page();
    ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=flow-editor][data-view-ready]') !== null"));
    // Nobody answers a question: one would keep the window open.
    ASSERT_TRUE(app.request_close());
    ASSERT_TRUE(app.wait_until([&] { return app.main_window().closed(); }));
    EXPECT_TRUE(app.dialogs_seen().empty());
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    EXPECT_EQ(app.exit_status(), 0);
    app.shell().finish();
}

TEST(CloseRequest, AsksBeforeAFlowsUnsavedChangesAreThrownAway)
{
    TempDir data;
    write_file(data / "store.json", store_file({{"f1", endless_flow()}}));
    ShellHarness app(real_core(data.path()));
    app.wait_for_page();
    rename_open_flow(app, " two");
    cancel_then_close(app, "Discard unsaved changes to Endless two?",
        "document.querySelector('" + flow_name_field + "')?.value === 'Endless two' && " + save_enabled);
    EXPECT_EQ(app.exit_status(), 0);
    EXPECT_EQ(stored_document(data)["flows"]["f1"]["name"], "Endless");
}

TEST(CloseRequest, AsksBeforeAServersUnsavedFieldsAreThrownAway)
{
    TempDir data;
    JsonValue server = {{"name", "Tools"}, {"command", ""}, {"args", JsonValue::array()}, {"env", JsonValue::object()},
        {"tools", nullptr}};
    write_file(data / "store.json", store_file(JsonValue::object(), {{"s1", server}}));
    ShellHarness app(real_core(data.path()));
    app.wait_for_page();
    ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=\"server-row-s1\"]') !== null"));
    ASSERT_TRUE(app.click("[data-testid=\"server-row-s1\"]"));
    ASSERT_TRUE(app.wait_for_js("document.querySelector(\"input[placeholder='Server name']\")?.value === 'Tools'"));
    ASSERT_TRUE(app.click("input[placeholder='Command to run']"));
    ASSERT_TRUE(app.type_text("node"));
    cancel_then_close(app, "Discard unsaved changes to Tools?",
        "document.querySelector(\"input[placeholder='Command to run']\")?.value === 'node' && " + save_enabled);
    EXPECT_EQ(app.exit_status(), 0);
    EXPECT_EQ(stored_document(data)["servers"]["s1"]["command"], "");
}

// Changes made while saves fail are in memory only: closing drops them.
TEST(CloseRequest, AsksWhileSavesFail)
{
    TempDir root;
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_symlink("../missing/flows.json", root.path() / "data" / "store.json");
    ShellHarness app(real_core(root / "data"));
    app.wait_for_page();
    ASSERT_TRUE(app.invoke("create_flow", R"({"name":"Only in memory"})").ok());
    cancel_then_close(app, "Discard unsaved changes to the store?",
        "document.querySelector('[data-testid=save-failure-notice]')?.textContent?.startsWith("
        "'Changes could not be saved: ') === true");
    // The end could not save either.
    EXPECT_EQ(app.exit_status(), 1);
}

// The page stopped (its process held, as a page caught in an endless loop
// holds it) cannot answer the close request: a second request closes.
TEST(CloseRequest, ASecondRequestClosesAPageThatStoppedResponding)
{
    TempDir data;
    write_file(data / "store.json", store_file({{"f1", endless_flow()}}));
    ShellHarness app(real_core(data.path()));
    app.wait_for_page();
    rename_open_flow(app, " two");
    auto pages = web_process_ids();
    ASSERT_FALSE(pages.empty());
    for (pid_t pid : pages)
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(app.request_close());
    // Input the page does not take is what tells the view that it stopped.
    auto centre = app.screen_point(400, 300);
    ASSERT_TRUE(app.xdotool({"mousemove", "--sync", std::to_string(centre.first), std::to_string(centre.second)}));
    ASSERT_TRUE(app.key("a"));
    ASSERT_TRUE(app.wait_until([&] { return !webkit_web_view_get_is_web_process_responsive(app.view()); }));
    EXPECT_FALSE(app.main_window().closed());
    ASSERT_TRUE(app.request_close());
    EXPECT_TRUE(app.wait_until([&] { return app.main_window().closed(); }));
    EXPECT_TRUE(app.dialogs_seen().empty());
    for (pid_t pid : pages)
        ::kill(pid, SIGKILL);
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    app.shell().finish();
}

// The window's own error page, shown after the page stopped twice, holds
// nothing to ask about.
TEST(CloseRequest, TheErrorPageClosesWithoutAQuestion)
{
    TempDir data;
    write_file(data / "store.json", store_file({{"f1", endless_flow()}}));
    auto options = real_core(data.path());
    // Every second crash counts as soon after the reload.
    options.page_reload_window = std::chrono::hours(24);
    ShellHarness app(std::move(options));
    app.wait_for_page();
    auto shown = [&] {
        GtkWidget* pages = gtk_bin_get_child(GTK_BIN(app.main_window().gtk_window()));
        const char* name = GTK_IS_STACK(pages) ? gtk_stack_get_visible_child_name(GTK_STACK(pages)) : nullptr;
        return std::string(name ? name : "");
    };
    for (int crash = 0; crash < 2; ++crash) {
        ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=flow-editor][data-view-ready]') !== null"));
        auto pages = web_process_ids();
        ASSERT_FALSE(pages.empty());
        for (pid_t pid : pages)
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
        if (crash == 0)
            ASSERT_TRUE(app.wait_until([&] { return web_process_ids() != pages && !web_process_ids().empty(); }));
    }
    ASSERT_TRUE(app.wait_until([&] { return shown() == "error"; }));
    ASSERT_TRUE(app.request_close());
    EXPECT_TRUE(app.wait_until([&] { return app.main_window().closed(); }));
    EXPECT_TRUE(app.dialogs_seen().empty());
    EXPECT_TRUE(web_process_ids().empty());
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    app.shell().finish();
}

// Waits for the run's values to reach the script that never ends.
void start_endless_run(ShellHarness& app)
{
    ASSERT_TRUE(app.eval(R"js(
        window.__runs = [];
        const deliver = window.__fenmarloDeliver;
        window.__fenmarloDeliver = (name, payload) => {
            if (name === 'run-state-changed') window.__runs.push(JSON.parse(payload));
            return deliver(name, payload);
        };
        return true;)js")
                    .ok());
    ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=flow-editor][data-view-ready]') !== null"));
    ASSERT_TRUE(app.invoke("create_run_from_node", R"({"nodeId":"t"})").ok());
    ASSERT_TRUE(app.wait_for_js("window.__runs.some(run => run.edge_values.length === 2)"));
}

void expect_run_cut_off(const JsonValue& document)
{
    ASSERT_EQ(document["runs"].size(), 1u);
    const JsonValue& run = document["runs"].begin().value();
    EXPECT_EQ(run["error"], run_cut_off_by_exit_error);
    ASSERT_EQ(run["edge_values"].size(), 2u);
    EXPECT_TRUE(run["edge_values"][0]["value"].is_null());
    EXPECT_EQ(run["edge_values"][1]["value"], 42);
}

TEST(CloseRequest, ARunCutOffByClosingIsStoredAsFailedAndShownSoAfterTheNextStart)
{
    TempDir data;
    write_file(data / "store.json", store_file({{"f1", endless_flow()}}));
    {
        auto options = real_core(data.path());
        options.stop_work = shell::stop_core_work;
        ShellHarness app(std::move(options));
        app.wait_for_page();
        start_endless_run(app);
        ASSERT_TRUE(app.request_close());
        ASSERT_TRUE(app.wait_until([&] { return app.main_window().closed(); }));
        ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
        EXPECT_EQ(app.exit_status(), 0);
        app.shell().finish();
        EXPECT_TRUE(app.dialogs_seen().empty());
        expect_run_cut_off(stored_document(data));
    }

    ShellHarness next(real_core(data.path()));
    next.wait_for_page();
    EXPECT_TRUE(next.wait_for_js("document.querySelector('[data-testid=run-failure]')?.textContent === " +
        json_compact_text(JsonValue("Run failed: " + std::string(run_cut_off_by_exit_error)))));
    EXPECT_TRUE(next.wait_for_js("document.querySelector('[data-testid^=\"run-row-\"][data-failed]') !== null"));
}

TEST(CloseRequest, ASignalEndsWithoutAQuestionAndStoresTheRunItCutOff)
{
    TempDir data;
    write_file(data / "store.json", store_file({{"f1", endless_flow()}}));
    auto options = real_core(data.path());
    options.stop_work = shell::stop_core_work;
    ShellHarness app(std::move(options));
    app.wait_for_page();
    start_endless_run(app);
    // A close request would ask about this.
    rename_open_flow(app, " edited");
    app.shell().end_on_signals();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    EXPECT_EQ(app.exit_status(), 128 + SIGTERM);
    app.shell().finish();
    EXPECT_TRUE(app.dialogs_seen().empty());
    auto document = stored_document(data);
    expect_run_cut_off(document);
    EXPECT_EQ(document["flows"]["f1"]["name"], "Endless");
}

} // namespace
} // namespace fenmarlo::testing
