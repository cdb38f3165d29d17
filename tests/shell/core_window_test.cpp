// The real window with the program's own core: commands, runs and their events,
// and the store initialisation with its reset question, on real store files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/console.h"
#include "harness.h"
#include "kvstore/kv_store.h"
#include "temp_dir.h"

namespace fenmarlo::testing {
namespace {

constexpr const char* default_store_file = R"({
  "flow-store": {
    "app_version": "0.0.5",
    "flows": {},
    "runs": {},
    "servers": {}
  }
})";

constexpr const char* invalid_store_message =
    "The current store format is invalid. Would you like to reset it to default?";

JsonValue parsed(const Result<std::string>& answer)
{
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? json_parse_text(answer.value()).value() : JsonValue();
}

TEST(CoreWindow, CommandsFromThePageChangeTheStore)
{
    TempDir data;
    ShellHarness app(real_core(data.path()));
    app.wait_for_page();

    auto store = parsed(app.invoke("get_flow_store"));
    EXPECT_EQ(store["app_version"], "0.0.5");
    auto id = parsed(app.invoke("create_flow", R"({"name":"From the page"})"));
    ASSERT_TRUE(id.is_string());
    EXPECT_EQ(parsed(app.invoke("get_flow", R"({"flowId":)" + id.dump() + "}"))["name"], "From the page");

    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{
             {"get_flow", "{}",
                 "invalid args `flowId` for command `get_flow`: command get_flow missing required key flowId"},
             {"get_flow", R"({"flowId":null})",
                 "invalid args `flowId` for command `get_flow`: invalid type: null, expected a string"},
             {"get_flow", R"({"flowId":""})", "Flow not found"},
             {"Get_flow", "{}", "Command Get_flow not found"},
         }) {
        auto answer = app.invoke(c.command, c.args);
        ASSERT_FALSE(answer.ok()) << c.command << " " << c.args;
        EXPECT_EQ(answer.error(), c.error);
    }

    app.close_window();
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    app.shell().finish();
    auto file = json_parse_text(read_file(data / "store.json")).value();
    EXPECT_EQ(file["flow-store"]["flows"][id.get<std::string>()]["name"], "From the page");
}

TEST(CoreWindow, ARunsEventsReachThePage)
{
    TempDir data;
    ShellHarness app(real_core(data.path()));
    app.wait_for_page();
    auto flow_id = parsed(app.invoke("create_flow", R"({"name":"Run me"})"));
    JsonValue update = {
        {"flowId", flow_id},
        {"flow",
            {{"name", "Run me"},
                {"nodes",
                    {{{"id", "t"}, {"position", {{"x", 0}, {"y", 0}}}, {"type", "manualTriggerNode"},
                         {"data", JsonValue::object()}},
                        {{"id", "d"}, {"position", {{"x", 200}, {"y", 0}}}, {"type", "displayNode"},
                            {"data", JsonValue::object()}}}},
                {"edges",
                    {{{"id", "e1"}, {"source", "t"}, {"source_handle", "output"}, {"target", "d"},
                        {"target_handle", "input"}}}}}},
    };
    ASSERT_TRUE(app.invoke("update_flow", json_compact_text(update)).ok());
    ASSERT_TRUE(app.eval(R"js(
        window.__runs = [];
        const previous = window.__fenmarloDeliver;
        window.__fenmarloDeliver = (name, payload) => {
            if (name === 'run-state-changed') window.__runs.push(JSON.parse(payload));
            if (previous) previous(name, payload);
        };
        return true;)js")
                    .ok());
    ASSERT_TRUE(app.invoke("plugin:event|listen", R"({"event":"run-state-changed"})").ok());

    auto run_id = parsed(app.invoke("create_run_from_node", R"({"nodeId":"t"})"));
    ASSERT_TRUE(run_id.is_string());
    ASSERT_TRUE(app.wait_for_js("window.__runs.length > 0"));
    auto run = parsed(app.eval("return window.__runs[window.__runs.length - 1];"));
    EXPECT_EQ(run["id"], run_id);
    EXPECT_EQ(run["flow_id"], flow_id);
    ASSERT_EQ(run["edge_values"].size(), 1u);
    EXPECT_EQ(run["edge_values"][0]["edge_id"], "e1");
    EXPECT_TRUE(run["edge_values"][0]["value"].is_null());
}

struct ResetCase {
    GtkResponseType answer;
    std::optional<int> exit_status;
};

class ResetQuestion : public ::testing::TestWithParam<ResetCase> {};

// An unreadable store file: the question comes while the page is already there,
// and nothing the page asks is answered before the user has answered.
TEST_P(ResetQuestion, HoldsPageCallsUntilAnswered)
{
    TempDir data;
    const std::string unreadable = "{ this is not JSON";
    write_file(data / "store.json", unreadable);
    auto options = real_core(data.path());
    options.wait_for_setup = false;
    ShellHarness app(std::move(options));

    std::optional<Result<std::string>> answer;
    bool sent = false;
    bool held = false;
    app.every_tick([&] {
        if (!sent && app.open_dialog() && app.shell().window("main") && !webkit_web_view_is_loading(app.view())) {
            sent = true;
            app.eval_async("return await window.__FENMARLO__.invoke('get_flow_store', '{}');", {},
                [&](Result<std::string> r) { answer = std::move(r); });
        }
        if (!sent || app.shell().queued_calls() == 0)
            return true;
        held = !answer.has_value() && !app.shell().setup_done();
        app.answer_dialogs(GetParam().answer);
        return false;
    });
    ASSERT_TRUE(app.wait_until([&] { return app.shell().setup_done(); }));
    EXPECT_TRUE(held);
    ASSERT_EQ(app.dialogs_seen().size(), 1u);
    EXPECT_EQ(app.dialogs_seen()[0].title, "Reset Store");
    EXPECT_EQ(app.dialogs_seen()[0].message, invalid_store_message);
    EXPECT_EQ(app.exit_status(), GetParam().exit_status);

    if (GetParam().answer == GTK_RESPONSE_OK) {
        ASSERT_TRUE(app.wait_until([&] { return answer.has_value(); }));
        // eval gives the JSON text of what invoke resolved with: the answer's text.
        auto text = parsed(*answer);
        ASSERT_TRUE(text.is_string());
        EXPECT_EQ(json_parse_text(text.get<std::string>()).value()["app_version"], "0.0.5");
        app.shell().finish();
        EXPECT_EQ(read_file(data / "store.json"), default_store_file);
    } else {
        // The application ends; the page's call is never served (it is still
        // held, and nothing serves held calls once the application is ending)
        // and the file stays as it was. The page's own start-up calls are held
        // with it when they came before the answer.
        EXPECT_TRUE(app.shell().quitting());
        EXPECT_GE(app.shell().queued_calls(), 1u);
        EXPECT_FALSE(answer.has_value());
        app.shell().finish();
        EXPECT_EQ(read_file(data / "store.json"), unreadable);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ResetQuestion,
    ::testing::Values(ResetCase{GTK_RESPONSE_OK, std::nullopt}, ResetCase{GTK_RESPONSE_CANCEL, 0}));

// A second copy of the application on the same data directory: the user is told
// why it ends, and it ends before it touches the store.
TEST(CoreWindow, AStoreInUseIsShownAndEndsTheApplication)
{
    TempDir data;
    const std::string text = R"({"flow-store": {"app_version": "0.0.5", "flows": {}, "servers": {}, "runs": {}}})";
    write_file(data / "store.json", text);
    KvStoreService other_copy;
    ASSERT_TRUE(other_copy.open(data / "store.json").ok());

    std::vector<std::string> errors;
    ConsoleCapture capture([&](ConsoleStream stream, std::string_view line) {
        if (stream == ConsoleStream::err)
            errors.emplace_back(line);
    });
    auto options = real_core(data.path());
    options.wait_for_setup = false;
    ShellHarness app(std::move(options));
    app.answer_dialogs(GTK_RESPONSE_OK);
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    EXPECT_EQ(app.exit_status(), 1);
    const std::string in_use = "The store " + (data / "store.json").string() +
        " is in use by another fenmarlo process (pid " + std::to_string(getpid()) + ")";
    ASSERT_EQ(app.dialogs_seen().size(), 1u);
    EXPECT_EQ(app.dialogs_seen()[0].title, "Store in use");
    EXPECT_EQ(app.dialogs_seen()[0].message, in_use);
    app.shell().finish();
    EXPECT_EQ(errors, std::vector<std::string>{"Error initializing store: " + in_use});
    EXPECT_EQ(read_file(data / "store.json"), text);
}

// The first save fails before the page listens (the default document of the
// start): the page still shows it once it listens; the commands answer as usual,
// and the application ends with status 1 as it cannot save at the end either.
TEST(CoreWindow, ASaveThatFailsIsShownByThePageAndFailsTheEnd)
{
    TempDir root;
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_symlink("../missing/flows.json", root.path() / "data" / "store.json");
    // The temporary file that could not be made, named as it was tried.
    const std::string reason_head =
        "Failed creating " + (root.path() / "data" / ".." / "missing" / "flows.json").string() + ".tmp-";
    const std::string reason_tail = ": No such file or directory";
    std::vector<std::string> errors;
    ConsoleCapture capture([&](ConsoleStream stream, std::string_view line) {
        if (stream == ConsoleStream::err)
            errors.emplace_back(line);
    });
    ShellHarness app(real_core(root / "data"));
    app.wait_for_page();
    // A notice that stays while saves fail, not a banner that goes.
    const std::string shown_head = "Changes could not be saved: " + reason_head;
    ASSERT_TRUE(app.wait_for_js("(t => t !== undefined && t.startsWith(" + json_compact_text(JsonValue(shown_head)) +
        ") && t.endsWith(" + json_compact_text(JsonValue(reason_tail)) +
        ") && t.length === " + std::to_string(shown_head.size() + 6 + reason_tail.size()) +
        ")(document.querySelector('[data-testid=save-failure-notice]')?.textContent)"));
    EXPECT_EQ(
        app.eval("return document.querySelector('[data-testid=save-failure-notice]').className.includes('bg-red-500');")
            .value(),
        "true");
    EXPECT_TRUE(app.invoke("create_flow", R"({"name":"Only in memory"})").ok());

    // Closing now drops what never reached the disk, so the page asks first.
    app.answer_dialogs(GTK_RESPONSE_OK);
    app.close_window();
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    app.shell().finish();
    EXPECT_EQ(app.exit_status(), 1);
    ASSERT_EQ(app.dialogs_seen().size(), 1u);
    EXPECT_EQ(app.dialogs_seen()[0].message, "Discard unsaved changes to the store?");
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                  [&](const std::string& line) { return line.starts_with(shown_head) && line.ends_with(reason_tail); }),
        errors.end());
}

// A save that works again is told to the page as "store-saved" with {}, and the
// failure is kept no longer for pages that listen later: a listen to
// "store-save-failed" after it hears only a failure that comes after it.
TEST(CoreWindow, ASaveThatWorksAgainIsToldAndTheFailureIsNoLongerKept)
{
    TempDir root;
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_symlink("../missing/flows.json", root.path() / "data" / "store.json");
    ShellHarness app(real_core(root / "data"));
    app.wait_for_page();
    ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=save-failure-notice]')?.textContent?.startsWith("
                                "'Changes could not be saved: ') === true"));
    // Every event the shell hands to the page, in order.
    ASSERT_TRUE(app.eval(R"js(
        const deliver = window.__fenmarloDeliver;
        window.__delivered = [];
        window.__fenmarloDeliver = (event, payload) => {
            window.__delivered.push(event + " " + payload);
            return deliver(event, payload);
        };
        return true;)js")
                    .ok());
    ASSERT_TRUE(app.invoke("plugin:event|listen", R"({"event":"store-saved"})").ok());

    std::filesystem::create_directories(root / "missing");
    ASSERT_TRUE(app.invoke("create_flow", R"({"name":"Saved again"})").ok());
    ASSERT_TRUE(app.wait_for_js("window.__delivered.includes('store-saved {}')"));

    ASSERT_TRUE(app.invoke("plugin:event|listen", R"({"event":"store-save-failed"})").ok());
    std::filesystem::remove_all(root / "missing");
    ASSERT_TRUE(app.invoke("create_flow", R"({"name":"Not saved"})").ok());
    ASSERT_TRUE(app.wait_for_js("window.__delivered.some(e => e.startsWith('store-save-failed '))"));
    EXPECT_EQ(
        app.eval("return window.__delivered.filter(e => e.startsWith('store-save-failed ')).length;").value(), "1");
    EXPECT_EQ(app.eval("return window.__delivered.filter(e => e === 'store-saved {}').length;").value(), "1");

    // The page asks while saves fail.
    app.answer_dialogs(GTK_RESPONSE_OK);
    app.close_window();
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    app.shell().finish();
}

TEST(CoreWindow, ClosingTheWindowSavesAChangeAtOnce)
{
    TempDir data;
    // A save delay far longer than the test: the file can only come from the save
    // at the end of the application.
    ShellHarness app(
        real_core(data.path(), {.save_delay = std::chrono::hours(1), .max_save_delay = std::chrono::hours(1)}));
    app.wait_for_page();
    ASSERT_TRUE(app.invoke("create_flow", R"({"name":"Saved at the end"})").ok());
    EXPECT_FALSE(std::filesystem::exists(data / "store.json"));
    app.close_window();
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    EXPECT_EQ(app.exit_status(), 0);
    app.shell().finish();
    auto file = json_parse_text(read_file(data / "store.json"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value()["flow-store"]["flows"].size(), 1u);
}

} // namespace
} // namespace fenmarlo::testing
