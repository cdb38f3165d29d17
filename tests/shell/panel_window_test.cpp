// The side panel, the server editor and the run details in the real window,
// driven with real pointer and key input against the program's own core and a
// real store file. Screenshots go to test-artifacts/ at the top of the source
// tree.

#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"
#include "split_flow.h"
#include "temp_dir.h"

namespace fenmarlo::testing {
namespace {

const std::filesystem::path artifacts_dir = std::filesystem::path(FENMARLO_SOURCE_DIR) / "test-artifacts";

std::string quoted(std::string_view text)
{
    return JsonValue(std::string(text)).dump();
}

JsonValue parsed(const Result<std::string>& answer)
{
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    if (!answer.ok())
        return JsonValue();
    auto value = json_parse_text(answer.value());
    EXPECT_TRUE(value.ok()) << answer.value();
    return value.ok() ? value.value() : JsonValue();
}

// Finds elements by selector and visible text, and records every banner the
// page shows: a banner lasts 3000 ms, which a slow machine may not poll in time.
constexpr const char* page_helpers = R"js(
    window.__e2e = {
        banners: [],
        find(selector, text) {
            return [...document.querySelectorAll(selector)]
                .find((e) => text === null || e.textContent.trim() === text) ?? null;
        },
        texts(selector) {
            return [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());
        },
    };
    new MutationObserver(() => {
        const toast = document.querySelector('[data-testid=status-toast]');
        const seen = window.__e2e.banners;
        if (toast && seen[seen.length - 1] !== toast.textContent) seen.push(toast.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    return true;)js";

class Page {
public:
    explicit Page(const std::filesystem::path& data_dir) : Page(real_core(data_dir)) {}
    explicit Page(HarnessOptions options) : app(std::move(options))
    {
        app.wait_for_page();
        EXPECT_TRUE(app.eval(page_helpers).ok());
    }

    // The page expression for the first element that matches the selector and,
    // when given, shows exactly `text`.
    static std::string element(std::string_view selector, std::optional<std::string_view> text = std::nullopt)
    {
        return "__e2e.find(" + quoted(selector) + ", " + (text ? quoted(*text) : "null") + ")";
    }

    bool wait_for(std::string_view expression) { return app.wait_for_js(expression); }

    // Where a user would click it: its centre on the screen, once it is there,
    // on top at that point, and in the same place over two frames. Inside the
    // canvas, only once the canvas has put its view where loading puts it (it
    // fits the view to a loaded flow's nodes once it has measured them). Lists
    // and forms scroll it into view; the canvas is left alone, since scrolling
    // its clipped boxes would move what the canvas draws.
    std::optional<std::pair<int, int>> point_of(const std::string& element_expression)
    {
        JsonValue last;
        bool settled = app.wait_until([&] {
            auto box = app.eval(R"js(
                const e = eval(element);
                if (!e) return null;
                const canvas = e.closest('.react-flow');
                if (canvas && !canvas.closest('[data-testid=flow-editor][data-view-ready]')) return null;
                if (!canvas) e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
                const centre = () => {
                    const r = e.getBoundingClientRect();
                    return [r.left + r.width / 2, r.top + r.height / 2];
                };
                const before = centre();
                await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
                const [x, y] = centre();
                return x === before[0] && y === before[1] && e.contains(document.elementFromPoint(x, y)) ? [x, y] : null;)js",
                {{"element", element_expression}});
            last = box.ok() ? json_parse_text(box.value()).value() : JsonValue();
            return last.is_array();
        });
        if (!settled) {
            // What stood in the way, for the log of a failed run.
            auto seen = app.eval(R"js(
                const e = eval(element);
                if (!e) return 'no such element';
                const r = e.getBoundingClientRect();
                const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
                const viewport = document.querySelector('.react-flow__viewport');
                return { rect: [r.left, r.top, r.width, r.height], top: top?.outerHTML.slice(0, 200),
                         viewport: viewport?.style.transform,
                         pane: document.querySelector('.react-flow')?.getBoundingClientRect() };)js",
                {{"element", element_expression}});
            ADD_FAILURE() << "no place to click " << element_expression << ": "
                          << (seen.ok() ? seen.value() : seen.error());
            screenshot("failed-click.png");
            return std::nullopt;
        }
        return app.screen_point(last[0].get<double>(), last[1].get<double>());
    }

    bool click(const std::string& element_expression)
    {
        auto point = point_of(element_expression);
        return point && app.click_at(*point);
    }

    // Clicks the input, types with real keys and waits until the input shows the
    // text.
    bool type_into(const std::string& input_expression, std::string_view text)
    {
        return click(input_expression) && app.type_text(text) &&
            wait_for(input_expression + ".value === " + quoted(text));
    }

    JsonValue value(std::string_view body) { return parsed(app.eval(body)); }
    bool eval_ok(std::string_view body) { return app.eval(body).ok(); }
    JsonValue texts(std::string_view selector) { return value("return __e2e.texts(" + quoted(selector) + ");"); }

    // The id of the list row of `kind` ("flow", "server", "run") that shows `label`.
    std::string row_id(std::string_view kind, std::string_view label)
    {
        std::string prefix = "[data-testid^=\"" + std::string(kind) + "-row-\"]";
        if (!wait_for(element(prefix, label) + " !== null"))
            return "";
        auto id = value(
            "return " + element(prefix, label) + ".dataset.testid.slice(" + std::to_string(kind.size() + 5) + ");");
        return id.is_string() ? id.get<std::string>() : "";
    }

    bool banner_seen(std::string_view message) { return wait_for("__e2e.banners.includes(" + quoted(message) + ")"); }

    // The store as the core holds it now.
    JsonValue store() { return json_parse_text(app.invoke("get_flow_store").value()).value(); }

    void screenshot(const std::string& name)
    {
        std::filesystem::create_directories(artifacts_dir);
        EXPECT_TRUE(app.snapshot((artifacts_dir / name).string())) << name;
    }

    ShellHarness app;
};

const std::string main_area_empty = "document.querySelector('[data-testid=main-area]').childElementCount === 0";
const std::string flow_editor = "document.querySelector('[data-testid=flow-editor]') !== null";
const std::string server_editor = Page::element("h1", "Server Configuration") + " !== null";
const std::string run_rows = "document.querySelectorAll('[data-testid^=\"run-row-\"]').length";

std::string row(std::string_view kind, std::string_view id)
{
    return "document.querySelector('[data-testid=" + std::string(kind) + "-row-" + std::string(id) + "]')";
}

std::string highlighted(std::string_view kind, std::string_view id)
{
    return "(" + row(kind, id) + "?.classList.contains('bg-blue-100') === true)";
}

JsonValue node(const char* id, const char* type, double x, double y, JsonValue data = JsonValue::object())
{
    return {{"id", id}, {"position", {{"x", x}, {"y", y}}}, {"type", type}, {"data", std::move(data)}};
}

JsonValue edge(const char* source, const char* target)
{
    return {{"id", std::string(source) + "-" + target}, {"source", source}, {"source_handle", "output"},
        {"target", target}, {"target_handle", "input"}};
}

bool store_flow(Page& page, const std::string& flow_id, const JsonValue& flow)
{
    JsonValue args = {{"flowId", flow_id}, {"flow", flow}};
    return page.app.invoke("update_flow", json_compact_text(args)).ok();
}

// Until the stored run holds `count` values: an execution stores its values only
// when it has ended.
bool wait_for_stored_values(Page& page, const std::string& run_id, std::size_t count)
{
    return page.app.wait_until([&] {
        auto run = page.app.invoke("get_run", json_compact_text(JsonValue{{"runId", run_id}}));
        return run.ok() && json_parse_text(run.value()).value()["edge_values"].size() == count;
    });
}

TEST(PanelWindow, AnEmptyStoreThenFlowsAndServersMadeAndDeletedInThePanel)
{
    TempDir data;
    Page page(data.path());

    ASSERT_TRUE(page.wait_for("__e2e.texts('[data-testid=side-panel] h2').length === 3"));
    EXPECT_EQ(page.texts("[data-testid=side-panel] h2"), JsonValue({"Flows", "Servers", "Runs"}));
    // The page's own start-up calls were sent before this one, and an empty store
    // has nothing they could select.
    ASSERT_TRUE(page.app.invoke("get_flow_store").ok());
    EXPECT_EQ(page.value("return document.querySelectorAll('[data-testid$=\"-list\"] > *').length;"), 0);
    EXPECT_TRUE(page.wait_for(main_area_empty));
    page.screenshot("panel-empty-store.png");

    ASSERT_TRUE(page.type_into(Page::element("input[placeholder='New flow name']"), "Alpha"));
    ASSERT_TRUE(page.click(Page::element("[data-testid=create-flow]")));
    std::string flow_id = page.row_id("flow", "Alpha");
    ASSERT_FALSE(flow_id.empty());
    EXPECT_TRUE(page.wait_for(highlighted("flow", flow_id) + " && " + flow_editor +
        " && document.querySelector('input[aria-label=\"Flow name\"]')?.value === 'Alpha'" +
        " && document.querySelector('input[placeholder=\"New flow name\"]').value === ''"));

    // A run of the flow, made through the bridge: running from the canvas is a
    // test of its own.
    ASSERT_TRUE(store_flow(page, flow_id,
        {{"name", "Alpha"}, {"nodes", {node("t", "manualTriggerNode", 0, 0), node("d", "displayNode", 300, 0)}},
            {"edges", {edge("t", "d")}}}));
    auto run_id = parsed(page.app.invoke("create_run_from_node", R"({"nodeId":"t"})"));
    ASSERT_TRUE(run_id.is_string());
    ASSERT_TRUE(wait_for_stored_values(page, run_id.get<std::string>(), 1));

    ASSERT_TRUE(page.type_into(Page::element("input[placeholder='New server name']"), "Tools"));
    ASSERT_TRUE(page.click(Page::element("[data-testid=create-server]")));
    std::string server_id = page.row_id("server", "Tools");
    ASSERT_FALSE(server_id.empty());
    EXPECT_TRUE(page.wait_for(highlighted("server", server_id) + " && " + server_editor));
    EXPECT_FALSE(page.value("return " + highlighted("flow", flow_id) + ";").get<bool>());
    EXPECT_FALSE(page.value("return " + flow_editor + ";").get<bool>());
    // The create reloaded the lists, so the run is listed as well.
    EXPECT_TRUE(page.wait_for(run_rows + " === 1"));
    page.screenshot("panel-flow-server-run.png");

    ASSERT_TRUE(page.click(row("flow", flow_id)));
    ASSERT_TRUE(page.wait_for(highlighted("flow", flow_id) + " && " + flow_editor));
    ASSERT_TRUE(page.click("document.querySelector('[data-testid=delete-flow-" + flow_id + "]')"));
    EXPECT_TRUE(page.wait_for(row("flow", flow_id) + " === null && " + main_area_empty));
    EXPECT_EQ(page.value("return " + run_rows + ";"), 1);
    EXPECT_TRUE(page.value("return " + row("run", run_id.get<std::string>()) + " !== null;").get<bool>());
    EXPECT_EQ(page.store()["runs"].size(), 1u);
    EXPECT_EQ(page.store()["flows"].size(), 0u);
}

TEST(PanelWindow, AServerEditedAndPopulatedRunsInAFlowWhoseRunIsShownAndDeleted)
{
    TempDir data;
    Page page(data.path());
    const std::string save_button = Page::element("button", "Save Changes");

    ASSERT_TRUE(page.type_into(Page::element("input[placeholder='New server name']"), "Echo server"));
    ASSERT_TRUE(page.click(Page::element("[data-testid=create-server]")));
    std::string server_id = page.row_id("server", "Echo server");
    ASSERT_FALSE(server_id.empty());
    ASSERT_TRUE(page.wait_for(server_editor));
    EXPECT_TRUE(page.wait_for(save_button + ".disabled"));
    EXPECT_EQ(page.texts("[data-testid=tool-name]"), JsonValue::array());

    const std::string command = Page::element("input[placeholder='Command to run']");
    ASSERT_TRUE(page.type_into(command, FENMARLO_TEST_TOOL_SERVER));
    ASSERT_TRUE(page.wait_for("!" + save_button + ".disabled"));
    ASSERT_TRUE(page.click(save_button));
    EXPECT_TRUE(page.banner_seen("Changes saved successfully"));
    EXPECT_TRUE(page.wait_for(save_button + ".disabled"));
    auto stored = page.store()["servers"][server_id];
    EXPECT_EQ(stored["command"], FENMARLO_TEST_TOOL_SERVER);
    EXPECT_TRUE(stored["tools"].is_null());

    ASSERT_TRUE(page.click(Page::element("button", "Populate")));
    EXPECT_TRUE(page.wait_for("__e2e.texts('[data-testid=tool-name]').join() === 'echo,add'"));
    EXPECT_TRUE(page.banner_seen("Tools populated successfully"));
    EXPECT_EQ(page.value("return document.querySelector(\"input[placeholder='Command to run']\").value;"),
        FENMARLO_TEST_TOOL_SERVER);

    // The flow is made in the panel and given its nodes through the bridge;
    // building it with the pointer is the canvas tests' matter.
    ASSERT_TRUE(page.type_into(Page::element("input[placeholder='New flow name']"), "Echo flow"));
    ASSERT_TRUE(page.click(Page::element("[data-testid=create-flow]")));
    std::string flow_id = page.row_id("flow", "Echo flow");
    ASSERT_FALSE(flow_id.empty());
    ASSERT_TRUE(page.wait_for(flow_editor));
    JsonValue tool_data = {{"serverId", server_id}, {"toolName", "echo"},
        {"inputs", {{{"literalValue", "\"hello from the page\""}, {"name", "text"}, {"type", "json_literal"}}}}};
    ASSERT_TRUE(store_flow(page, flow_id,
        {{"name", "Echo flow"},
            {"nodes",
                {node("trigger", "manualTriggerNode", 0, 0), node("tool", "mcpServerToolUseNode", 260, 0, tool_data),
                    node("display", "displayNode", 260, 360)}},
            {"edges", {edge("trigger", "tool"), edge("tool", "display")}}}));
    // Opened again, the canvas shows the stored flow.
    ASSERT_TRUE(page.click(row("server", server_id)));
    ASSERT_TRUE(page.wait_for(server_editor));
    ASSERT_TRUE(page.click(row("flow", flow_id)));
    ASSERT_TRUE(page.wait_for("document.querySelectorAll('.react-flow__node').length === 3"));
    // The tool node has its servers and the flow is unchanged, so "Trigger" runs.
    const std::string trigger = Page::element("button", "Trigger");
    ASSERT_TRUE(page.wait_for(
        "document.querySelector('select[aria-label=Tool]')?.value === 'echo' && "
        "!document.querySelector('select[aria-label=Tool]').disabled && !" +
        trigger + ".disabled"));
    ASSERT_TRUE(page.click(trigger));

    ASSERT_TRUE(page.wait_for(run_rows + " === 1"));
    auto runs = page.store()["runs"];
    ASSERT_EQ(runs.size(), 1u);
    std::string run_id = runs.begin().key();
    ASSERT_TRUE(wait_for_stored_values(page, run_id, 2));
    EXPECT_TRUE(page.wait_for("document.querySelector('[data-testid=display-value]') !== null"));
    page.screenshot("run-on-canvas.png");

    ASSERT_TRUE(page.click(row("run", run_id)));
    ASSERT_TRUE(page.wait_for(Page::element("h1", "Run Details") + " !== null"));
    ASSERT_TRUE(page.wait_for("document.querySelectorAll('[data-testid=edge-value-card]').length === 2"));
    auto cards = page.value(R"js(
        return [...document.querySelectorAll('[data-testid=edge-value-card]')].map((card) =>
            [...card.querySelectorAll('h3, p')].map((e) => e.textContent)
                .concat([card.querySelector('pre').textContent]));)js");
    auto time_line = [&](std::size_t i) { return cards[i][4].get<std::string>(); };
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0][0], "Edge: trigger-tool");
    EXPECT_EQ(cards[0][1], "From: trigger (output)");
    EXPECT_EQ(cards[0][2], "To: tool (input)");
    EXPECT_EQ(cards[0][3], "Sequence: 0");
    EXPECT_EQ(cards[0][5], "Value:");
    EXPECT_EQ(cards[0][6], "null");
    EXPECT_EQ(cards[1][0], "Edge: tool-display");
    EXPECT_EQ(cards[1][1], "From: tool (output)");
    EXPECT_EQ(cards[1][2], "To: display (input)");
    EXPECT_EQ(cards[1][3], "Sequence: 1");
    EXPECT_EQ(cards[1][6], "[\n  {\n    \"text\": \"hello from the page\",\n    \"type\": \"text\"\n  }\n]");
    for (std::size_t i : {0u, 1u}) {
        EXPECT_TRUE(time_line(i).starts_with("Time: ")) << time_line(i);
        EXPECT_EQ(time_line(i).find("Invalid Date"), std::string::npos) << time_line(i);
    }
    EXPECT_EQ(page.value("return document.body.textContent.includes('Invalid Date');"), false);
    page.screenshot("run-details.png");

    ASSERT_TRUE(page.click(Page::element("button", "Delete Run")));
    // As after deleting the open flow: nothing is selected and nothing waits.
    EXPECT_TRUE(page.wait_for(run_rows + " === 0 && " + main_area_empty));
    EXPECT_EQ(page.value("return document.body.textContent.includes('Loading...');"), false);
    EXPECT_EQ(page.store()["runs"].size(), 0u);
    auto gone = page.app.invoke("get_run", json_compact_text(JsonValue{{"runId", run_id}}));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "Run not found");
}

// Core times carry 0, 3, 6 or 9 fraction digits and the offset "+00:00"; WebKit
// must read them all as the instant they name, to the millisecond.
TEST(PanelWindow, RunTimesWithLongFractionsReadAsTheirInstants)
{
    TempDir data;
    auto run = [](const char* id, const char* created_at, JsonValue values = JsonValue::array()) {
        return JsonValue{{"created_at", created_at}, {"edge_values", values}, {"flow_id", "gone"}, {"id", id}};
    };
    auto value = [](std::uint64_t sequence, const char* timestamp) {
        return JsonValue{{"edge_id", "e"}, {"sequence", sequence}, {"source_handle", "output"}, {"source_node", "a"},
            {"target_handle", "input"}, {"target_node", "b"}, {"timestamp", timestamp}, {"value", sequence}};
    };
    JsonValue runs = {
        {"r0", run("r0", "2024-05-06T07:08:08+00:00")},
        {"r6", run("r6", "2024-05-06T07:08:09.123456+00:00")},
        {"r9",
            run("r9", "2024-05-06T07:08:10.123456789+00:00",
                {value(0, "2024-05-06T07:08:10.200000+00:00"), value(1, "2024-05-06T07:08:10.300000001+00:00")})},
        {"r3", run("r3", "2024-05-06T07:08:11.500+00:00")},
    };
    JsonValue document = {
        {"app_version", "0.0.5"}, {"flows", JsonValue::object()}, {"runs", runs}, {"servers", JsonValue::object()}};
    write_file(data / "store.json", json_pretty_text(JsonValue{{"flow-store", document}}));
    Page page(data.path());

    // Expected labels in the page's own locale, from instants given as numbers.
    const std::string local = "(ms) => new Date(Date.UTC(2024, 4, 6, 7, 8, 0) + ms).toLocaleString()";
    ASSERT_TRUE(page.wait_for(run_rows + " === 4"));
    EXPECT_EQ(page.texts("[data-testid^=\"run-row-\"]"),
        page.value("const local = " + local + "; return [11500, 10123, 9123, 8000].map((ms) => 'Run ' + local(ms));"));
    EXPECT_EQ(page.value("return document.body.textContent.includes('Invalid Date');"), false);

    ASSERT_TRUE(page.click(row("run", "r9")));
    ASSERT_TRUE(page.wait_for("document.querySelectorAll('[data-testid=edge-value-card]').length === 2"));
    EXPECT_EQ(page.texts("[data-testid=main-area] p.mb-4"),
        page.value("const local = " + local + "; return ['Created at: ' + local(10123)];"));
    EXPECT_EQ(page.value(R"js(
        return [...document.querySelectorAll('[data-testid=edge-value-card] .text-gray-500 p')]
            .map((e) => e.textContent).filter((t) => t.startsWith('Time: '));)js"),
        page.value("const local = " + local + "; return [10200, 10300].map((ms) => 'Time: ' + local(ms));"));
}

JsonValue store_with(JsonValue servers, JsonValue runs = JsonValue::object())
{
    return JsonValue{{"flow-store",
        {{"app_version", "0.0.5"}, {"flows", JsonValue::object()}, {"runs", std::move(runs)},
            {"servers", std::move(servers)}}}};
}

// Typing a new key through an existing one ("DEMO_KEY2" past "DEMO_KEY") keeps
// both variables; two rows of one key are both kept, marked and not saved; and
// Populate saves unsaved edits before it lists the tools.
TEST(PanelWindow, EnvironmentKeysAreNeverMergedAndPopulateSavesTheEditsFirst)
{
    TempDir data;
    JsonValue server = {{"args", JsonValue::array()}, {"command", "/nonexistent/tool-server"},
        {"env", {{"DEMO_KEY", "kept"}}}, {"name", "Env server"}, {"tools", nullptr}};
    write_file(data / "store.json", json_pretty_text(store_with({{"s1", server}})));
    Page page(data.path());
    const std::string keys = "[...document.querySelectorAll('input[placeholder=Key]')]";
    const std::string marked = keys + ".flatMap((k, i) => k.getAttribute('aria-invalid') === 'true' ? [i] : [])";
    // The rows as [key, value] pairs, in the order shown.
    auto env_rows = [&] {
        return page.value("return " + keys + ".map((k) => [k.value, k.nextElementSibling.value]);");
    };
    auto pairs = [](std::vector<std::pair<std::string, std::string>> rows) {
        JsonValue out = JsonValue::array();
        for (auto& [key, value] : rows)
            out.push_back(JsonValue::array({key, value}));
        return out;
    };
    auto stored_server = [&] { return page.store()["servers"]["s1"]; };

    ASSERT_TRUE(page.click(row("server", "s1")));
    ASSERT_TRUE(page.wait_for(keys + ".length === 1"));

    // A listing that fails says why, in the core's own words.
    auto failed = page.app.invoke("populate_tools", R"({"serverId":"s1"})");
    ASSERT_FALSE(failed.ok());
    ASSERT_TRUE(page.click(Page::element("button", "Populate")));
    EXPECT_TRUE(page.banner_seen("Failed to populate tools: " + failed.error()));

    ASSERT_TRUE(page.click(Page::element("button", "Add Environment Variable")));
    ASSERT_TRUE(page.wait_for(keys + ".length === 2"));
    ASSERT_TRUE(page.type_into(keys + "[1]", "DEMO_KEY2"));
    EXPECT_EQ(page.value("return " + keys + ".indexOf(document.activeElement);"), 1);
    EXPECT_EQ(env_rows(), pairs({{"DEMO_KEY", "kept"}, {"DEMO_KEY2", ""}}));
    EXPECT_EQ(page.value("return " + marked + ";"), JsonValue::array());

    // Onto the existing key: both rows stay, and are marked once the key field
    // has lost the focus.
    ASSERT_TRUE(page.app.key("BackSpace"));
    ASSERT_TRUE(page.wait_for(keys + "[1].value === 'DEMO_KEY'"));
    EXPECT_EQ(page.value("return " + marked + ";"), JsonValue::array());
    const std::string second_value = keys + "[1].nextElementSibling";
    ASSERT_TRUE(page.type_into(second_value, "new value"));
    EXPECT_TRUE(page.wait_for("JSON.stringify(" + marked + ") === '[0,1]'"));
    EXPECT_EQ(env_rows(), pairs({{"DEMO_KEY", "kept"}, {"DEMO_KEY", "new value"}}));
    page.screenshot("server-duplicate-keys.png");

    ASSERT_TRUE(page.click(Page::element("button", "Save Changes")));
    EXPECT_TRUE(page.banner_seen("Failed to save changes: Duplicate environment variable key \"DEMO_KEY\""));
    EXPECT_EQ(stored_server()["env"], JsonValue({{"DEMO_KEY", "kept"}}));

    // Told apart again, and with a command that lists tools, Populate saves the
    // edits first: the tools it lists come from the command just saved.
    ASSERT_TRUE(page.click(keys + "[1]"));
    ASSERT_TRUE(page.app.key("End"));
    ASSERT_TRUE(page.app.type_text("2"));
    ASSERT_TRUE(page.wait_for(keys + "[1].value === 'DEMO_KEY2'"));
    const std::string command = Page::element("input[placeholder='Command to run']");
    ASSERT_TRUE(page.click(command));
    ASSERT_TRUE(page.app.key("ctrl+a"));
    ASSERT_TRUE(page.app.type_text(FENMARLO_TEST_TOOL_SERVER));
    ASSERT_TRUE(page.wait_for(command + ".value === " + quoted(FENMARLO_TEST_TOOL_SERVER)));
    EXPECT_EQ(page.value("return " + marked + ";"), JsonValue::array());
    ASSERT_TRUE(page.click(Page::element("button", "Populate")));
    EXPECT_TRUE(page.wait_for("__e2e.texts('[data-testid=tool-name]').join() === 'echo,add'"));
    EXPECT_TRUE(page.banner_seen("Tools populated successfully"));
    auto stored = stored_server();
    EXPECT_EQ(stored["command"], FENMARLO_TEST_TOOL_SERVER);
    EXPECT_EQ(stored["env"], JsonValue({{"DEMO_KEY", "kept"}, {"DEMO_KEY2", "new value"}}));
    EXPECT_EQ(stored["tools"].size(), 2u);
    // Shown as the store answers it, in no fixed order.
    auto shown = env_rows();
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, pairs({{"DEMO_KEY", "kept"}, {"DEMO_KEY2", "new value"}}));
    EXPECT_TRUE(page.wait_for(Page::element("button", "Save Changes") + ".disabled"));
}

// A view taller than the window scrolls inside the main area, the lists of the
// side panel scroll on their own, and the page itself never moves.
TEST(PanelWindow, TallViewsScrollOnTheirOwnAndThePageNeverScrolls)
{
    TempDir data;
    JsonValue env = JsonValue::object();
    for (int i = 0; i < 40; ++i)
        env["KEY_" + std::to_string(i)] = "value " + std::to_string(i);
    JsonValue server = {
        {"args", JsonValue::array()}, {"command", "unused"}, {"env", env}, {"name", "Tall"}, {"tools", nullptr}};
    JsonValue values = JsonValue::array();
    for (std::uint64_t i = 0; i < 40; ++i)
        values.push_back({{"edge_id", "e"}, {"sequence", i}, {"source_handle", "output"}, {"source_node", "a"},
            {"target_handle", "input"}, {"target_node", "b"}, {"timestamp", "2024-05-06T07:08:09+00:00"},
            {"value", {{"item", i}}}});
    JsonValue runs = JsonValue::object();
    for (int i = 0; i < 30; ++i) {
        std::string id = "r" + std::to_string(i);
        std::string created = "2024-05-06T07:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00+00:00";
        runs[id] = {{"created_at", created}, {"edge_values", i == 29 ? values : JsonValue::array()},
            {"flow_id", "gone"}, {"id", id}};
    }
    write_file(data / "store.json", json_pretty_text(store_with({{"s1", server}}, runs)));
    Page page(data.path());
    ASSERT_TRUE(page.eval_ok(R"js(
        window.__layout = {
            rect: (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; },
            panel: () => document.querySelector('[data-testid=side-panel]'),
            main: () => document.querySelector('[data-testid=main-area]'),
            // The page cannot scroll, has not scrolled, and the panel fills the
            // window's height: no band below it.
            still: () => {
                const page = document.scrollingElement;
                const panel = __layout.rect(__layout.panel());
                return page.scrollTop === 0 && page.scrollLeft === 0 && page.scrollHeight <= page.clientHeight &&
                    panel[1] === 0 && panel[3] === innerHeight &&
                    __layout.panel().contains(document.elementFromPoint(5, innerHeight - 2));
            },
        };
        return true;)js"));
    // Real wheel turns over an element, as a user scrolls it. The elements
    // are in view from the start, so finding them scrolls nothing.
    auto wheel_over = [&](const std::string& element_expression) {
        auto point = page.point_of(element_expression);
        return point &&
            page.app.xdotool({"mousemove", "--sync", std::to_string(point->first), std::to_string(point->second),
                "click", "--repeat", "5", "5"});
    };

    ASSERT_TRUE(page.click(row("server", "s1")));
    ASSERT_TRUE(page.wait_for("document.querySelectorAll('input[placeholder=Key]').length === 40"));
    EXPECT_TRUE(page.wait_for("__layout.main().scrollHeight > __layout.main().clientHeight && __layout.still()"));
    ASSERT_TRUE(wheel_over(Page::element("h1", "Server Configuration")));
    EXPECT_TRUE(page.wait_for("__layout.main().scrollTop > 0"));
    EXPECT_TRUE(page.value("return __layout.still();").get<bool>());
    page.screenshot("tall-server-editor-scrolled.png");

    // The run with many values: its values scroll below the header, which stays.
    ASSERT_TRUE(page.click(row("run", "r29")));
    ASSERT_TRUE(page.wait_for("document.querySelector('[data-testid=edge-value-card]') !== null"));
    const std::string header = "__layout.rect(" + Page::element("button", "Delete Run") + ")";
    JsonValue header_before = page.value("return " + header + ";");
    ASSERT_TRUE(wheel_over("document.querySelector('[data-testid=edge-value-card]')"));
    EXPECT_TRUE(page.wait_for("document.querySelector('[data-testid=run-details-scroll]').scrollTop > 0"));
    EXPECT_EQ(page.value("return " + header + ";"), header_before);
    EXPECT_GE(header_before[1].get<double>(), 0.0);
    EXPECT_TRUE(page.value("return __layout.still();").get<bool>());
    page.screenshot("tall-run-details-scrolled.png");

    // The runs list scrolls on its own, and takes neither the view nor the
    // page with it.
    JsonValue view_before = page.value("return __layout.rect(" + Page::element("h1", "Run Details") + ");");
    const std::string run_list = "document.querySelector('[data-testid=run-list]')";
    ASSERT_TRUE(page.value("return " + run_list + ".scrollHeight > " + run_list + ".clientHeight;").get<bool>());
    ASSERT_TRUE(wheel_over(row("run", "r29")));
    EXPECT_TRUE(page.wait_for(run_list + ".scrollTop > 0"));
    EXPECT_EQ(page.value("return __layout.rect(" + Page::element("h1", "Run Details") + ");"), view_before);
    EXPECT_TRUE(page.value("return __layout.still();").get<bool>());
}

// A run that fails keeps the values it recorded and why it failed: after the
// application is started again, its row is marked and its details say why.
TEST(PanelWindow, AFailedRunShowsWhyInItsDetailsAndItsRowAfterARestart)
{
    TempDir data;
    JsonValue flow = {
        {"name", "Broken"}, {"nodes", {node("T", "manualTriggerNode", 0, 0)}}, {"edges", {edge("T", "Ghost")}}};
    JsonValue document = {{"app_version", "0.0.5"}, {"flows", {{"f1", flow}}}, {"runs", JsonValue::object()},
        {"servers", JsonValue::object()}};
    write_file(data / "store.json", json_pretty_text(JsonValue{{"flow-store", document}}));
    std::string run_id;
    {
        Page page(data.path());
        ASSERT_TRUE(page.wait_for(flow_editor));
        const std::string trigger = Page::element("button", "Trigger");
        ASSERT_TRUE(page.wait_for(trigger + " !== null && !" + trigger + ".disabled"));
        ASSERT_TRUE(page.click(trigger));
        ASSERT_TRUE(page.wait_for(run_rows + " === 1"));
        run_id = page.store()["runs"].begin().key();
        // Saved to the file once the execution has stored it.
        ASSERT_TRUE(page.app.wait_until([&] {
            auto file = json_parse_text(read_file(data / "store.json"));
            return file.ok() && file.value()["flow-store"]["runs"][run_id].contains("error");
        }));
        EXPECT_TRUE(page.wait_for(row("run", run_id) + "?.dataset.failed === 'true'"));
    }

    Page page(data.path());
    ASSERT_TRUE(page.wait_for(row("run", run_id) + "?.dataset.failed === 'true'"));
    EXPECT_EQ(page.value("return " + row("run", run_id) + ".title;"), "This run failed");
    ASSERT_TRUE(page.click(row("run", run_id)));
    const std::string reason = "document.querySelector('[data-testid=run-error]')";
    ASSERT_TRUE(page.wait_for(reason + " !== null"));
    EXPECT_EQ(page.value("return " + reason + ".textContent;"), "Run failed: Target node not found");
    auto cards = page.texts("[data-testid=edge-value-card] h3");
    EXPECT_EQ(cards, JsonValue::array({"Edge: T-Ghost"}));
    // Why it failed stands above the values.
    EXPECT_EQ(page.value("return !!(" + reason +
                  ".compareDocumentPosition(document.querySelector("
                  "'[data-testid=edge-value-card]')) & Node.DOCUMENT_POSITION_FOLLOWING);"),
        true);
    page.screenshot("failed-run-details.png");
}

// Unsaved edits of a server are not dropped without a question when another
// item is chosen.
TEST(PanelWindow, TheServerEditorAsksBeforeItsEditsAreDiscarded)
{
    TempDir data;
    JsonValue server = {{"args", JsonValue::array()}, {"command", "old"}, {"env", JsonValue::object()},
        {"name", "Mine"}, {"tools", nullptr}};
    write_file(data / "store.json", json_pretty_text(store_with({{"s1", server}})));
    Page page(data.path());
    const std::string command = Page::element("input[placeholder='Command to run']");
    const std::string save_button = Page::element("button", "Save Changes");

    ASSERT_TRUE(page.click(row("server", "s1")));
    ASSERT_TRUE(page.wait_for(server_editor + " && " + command + ".value === 'old'"));
    ASSERT_TRUE(page.click(command));
    ASSERT_TRUE(page.app.type_text("er"));
    ASSERT_TRUE(page.wait_for(command + ".value === 'older' && !" + save_button + ".disabled"));

    // A new flow is selected once made: Cancel keeps the editor with its edit.
    page.app.answer_dialogs(GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(page.type_into(Page::element("input[placeholder='New flow name']"), "Other"));
    ASSERT_TRUE(page.click(Page::element("[data-testid=create-flow]")));
    ASSERT_TRUE(page.app.wait_until([&] { return page.app.dialogs_seen().size() == 1; })) << "no question";
    EXPECT_EQ(page.app.dialogs_seen()[0].message, "Discard unsaved changes to Mine?");
    std::string flow_id = page.row_id("flow", "Other");
    ASSERT_FALSE(flow_id.empty());
    EXPECT_TRUE(
        page.wait_for(server_editor + " && " + command + ".value === 'older' && !" + save_button + ".disabled"));
    EXPECT_FALSE(page.value("return " + highlighted("flow", flow_id) + ";").get<bool>());

    // OK: the other item is shown, and the edit is gone from the store too.
    page.app.answer_dialogs(GTK_RESPONSE_OK);
    ASSERT_TRUE(page.click(row("flow", flow_id)));
    ASSERT_TRUE(page.wait_for(flow_editor));
    EXPECT_EQ(page.app.dialogs_seen().size(), 2u);
    EXPECT_EQ(page.app.dialogs_seen()[1].message, "Discard unsaved changes to Mine?");
    EXPECT_EQ(page.store()["servers"]["s1"]["command"], "old");

    // Nothing unsaved: no question.
    ASSERT_TRUE(page.click(row("server", "s1")));
    ASSERT_TRUE(page.wait_for(server_editor + " && " + command + ".value === 'old'"));
    ASSERT_TRUE(page.click(row("flow", flow_id)));
    ASSERT_TRUE(page.wait_for(flow_editor));
    EXPECT_EQ(page.app.dialogs_seen().size(), 2u);
}

// While saves of the store fail, a notice says so and stays, over every view
// and past the banners of the views, until a save succeeds again. The store's
// events are sent as the store sends them.
TEST(PanelWindow, ALastingNoticeWhileSavesFailUntilASaveSucceeds)
{
    TempDir data;
    JsonValue server = {{"args", JsonValue::array()}, {"command", "/nonexistent/tool-server"},
        {"env", JsonValue::object()}, {"name", "Gone"}, {"tools", nullptr}};
    write_file(data / "store.json", json_pretty_text(store_with({{"s1", server}})));
    Page page(data.path());
    const std::string notice = "document.querySelector('[data-testid=save-failure-notice]')";
    ASSERT_TRUE(page.wait_for("document.querySelector('[data-testid=side-panel]') !== null"));
    EXPECT_EQ(page.value("return " + notice + " === null;"), true);

    ASSERT_TRUE(page.app.handle()->emit_event("store-save-failed", R"({"error":"No space left on device"})", "").ok());
    ASSERT_TRUE(page.wait_for(notice + "?.textContent === 'Changes could not be saved: No space left on device'"));

    // A banner of a view comes and goes; the notice stays.
    ASSERT_TRUE(page.click(row("server", "s1")));
    ASSERT_TRUE(page.wait_for(server_editor));
    ASSERT_TRUE(page.click(Page::element("button", "Populate")));
    ASSERT_TRUE(page.wait_for("__e2e.banners.some((b) => b.startsWith('Failed to populate tools'))"));
    ASSERT_TRUE(page.wait_for("document.querySelector('[data-testid=status-toast]') === null"));
    EXPECT_EQ(page.value("return " + notice + "?.textContent;"), "Changes could not be saved: No space left on device");
    // The notice takes its own room above the view and covers none of it.
    EXPECT_EQ(page.value("const n = " + notice +
                  ".getBoundingClientRect(); const m = document.querySelector("
                  "'[data-testid=main-area]').getBoundingClientRect(); return n.bottom <= m.top && n.left === m.left;"),
        true);
    page.screenshot("save-failure-notice.png");

    ASSERT_TRUE(page.app.handle()->emit_event("store-saved", "{}", "").ok());
    EXPECT_TRUE(page.wait_for(notice + " === null"));
}

// Thirty of each kind: every list scrolls, at the window's first size. Each
// row's delete button takes a click on any of its pixels, at the top of its list
// and with the list scrolled to its end by the wheel, and a list that scrolls
// shows it: its scrollbar takes room of its own, beside the buttons.
TEST(PanelWindow, EveryDeleteButtonTakesAClickOnAnyOfItsPixelsAlsoInAScrolledList)
{
    TempDir data;
    JsonValue flows = JsonValue::object();
    JsonValue servers = JsonValue::object();
    JsonValue runs = JsonValue::object();
    for (int i = 0; i < 30; ++i) {
        std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        flows["f" + n] = {{"edges", JsonValue::array()}, {"name", "Flow " + n}, {"nodes", JsonValue::array()}};
        servers["s" + n] = {{"args", JsonValue::array()}, {"command", "unused"}, {"env", JsonValue::object()},
            {"name", "Server " + n}, {"tools", nullptr}};
        runs["r" + n] = {{"created_at", "2024-05-06T07:" + n + ":00+00:00"}, {"edge_values", JsonValue::array()},
            {"flow_id", "gone"}, {"id", "r" + n}};
    }
    // The newest run failed: its badge stays beside the whole time, though the
    // row is too narrow for the label and the badge on one line.
    runs["r29"]["error"] = "Target node not found";
    JsonValue document = {{"app_version", "0.0.5"}, {"flows", flows}, {"runs", runs}, {"servers", servers}};
    write_file(data / "store.json", json_pretty_text(JsonValue{{"flow-store", document}}));
    Page page(data.path());
    ASSERT_TRUE(page.eval_ok(R"js(
        const list = (kind) => document.querySelector(`[data-testid=${kind}-list]`);
        window.__lists = {
            list,
            // The delete buttons wholly in the list's view, and how many of their
            // pixels a click would miss.
            missed(kind) {
                const view = list(kind).getBoundingClientRect();
                const buttons = [...list(kind).querySelectorAll('[data-testid^=delete-]')].filter((b) => {
                    const r = b.getBoundingClientRect();
                    return r.top >= view.top && r.bottom <= view.bottom;
                });
                let missed = 0;
                let instead = null;
                for (const b of buttons) {
                    const r = b.getBoundingClientRect();
                    // Every pixel wholly inside the button.
                    for (let x = Math.ceil(r.left); x + 1 <= r.right; ++x)
                        for (let y = Math.ceil(r.top); y + 1 <= r.bottom; ++y) {
                            const hit = document.elementFromPoint(x + 0.5, y + 0.5);
                            if (b.contains(hit)) continue;
                            ++missed;
                            instead = instead ?? [x, y, hit?.outerHTML.slice(0, 120)];
                        }
                }
                return { buttons: buttons.length, missed, instead };
            },
            scrolls: (kind) => list(kind).scrollHeight > list(kind).clientHeight,
            atEnd: (kind) => list(kind).scrollTop + list(kind).clientHeight >= list(kind).scrollHeight - 1,
            // The width the list's scrollbar takes beside its rows.
            bar: (kind) => list(kind).offsetWidth - list(kind).clientWidth,
        };
        return true;)js"));
    for (const char* kind : {"flow", "server", "run"})
        ASSERT_TRUE(page.wait_for("document.querySelectorAll('[data-testid^=" + std::string(kind) + "-row-]').length === 30"));
    page.screenshot("lists-that-scroll.png");
    auto badge = page.value(R"js(
        const row = document.querySelector('[data-testid=run-row-r29]');
        const label = row.querySelector('span');
        const badge = [...label.querySelectorAll('span')].find((s) => s.textContent === 'Failed');
        const time = badge.parentElement.firstChild;
        const range = document.createRange();
        range.selectNodeContents(time);
        const lines = [...range.getClientRects()];
        const b = badge.getBoundingClientRect();
        const whole = document.createRange();
        whole.selectNodeContents(label);
        return { timeLines: lines.length, labelLines: new Set([...whole.getClientRects()].map((r) => Math.round(r.bottom))).size,
                 beside: lines.length === 1 && b.left >= lines[0].right && b.top < lines[0].bottom && b.bottom > lines[0].top,
                 inRow: b.right <= row.querySelector('button').getBoundingClientRect().left };)js");
    EXPECT_EQ(badge["timeLines"], 1);
    EXPECT_EQ(badge["beside"], true);
    EXPECT_EQ(badge["inRow"], true);
    EXPECT_EQ(badge["labelLines"], 2) << "the label fitted one line: the test shows nothing";

    struct Kind {
        std::string kind;
        std::string last_id;
        std::string collection;
    };
    for (const Kind& list : {Kind{"flow", "f29", "flows"}, Kind{"server", "s29", "servers"}, Kind{"run", "r00", "runs"}}) {
        SCOPED_TRACE(list.kind);
        const std::string kind = quoted(std::string_view(list.kind));
        EXPECT_TRUE(page.value("return __lists.scrolls(" + kind + ");").get<bool>());
        EXPECT_GT(page.value("return __lists.bar(" + kind + ");").get<double>(), 0.0);
        auto top = page.value("return __lists.missed(" + kind + ");");
        EXPECT_GE(top["buttons"].get<double>(), 1.0);
        EXPECT_EQ(top["missed"].get<double>(), 0.0) << json_compact_text(top["instead"]);

        // Scrolled to the end with wheel turns over the list, as a user scrolls.
        auto over = page.point_of("__lists.list(" + kind + ").querySelector('[data-testid^=delete-]')");
        ASSERT_TRUE(over);
        ASSERT_TRUE(page.app.xdotool({"mousemove", "--sync", std::to_string(over->first),
            std::to_string(over->second), "click", "--repeat", "40", "5"}));
        ASSERT_TRUE(page.wait_for("__lists.atEnd(" + kind + ")"));
        auto end = page.value("return __lists.missed(" + kind + ");");
        EXPECT_GE(end["buttons"].get<double>(), 1.0);
        EXPECT_EQ(end["missed"].get<double>(), 0.0) << json_compact_text(end["instead"]);

        // A real click on the last row's button, one pixel in from its bottom
        // right corner, where the scrollbar is nearest.
        auto corner = page.value("const r = document.querySelector('[data-testid=delete-" + list.kind + "-" +
            list.last_id + "]').getBoundingClientRect(); return [r.right - 1.5, r.bottom - 1.5];");
        ASSERT_TRUE(page.app.click_at(page.app.screen_point(corner[0].get<double>(), corner[1].get<double>())));
        EXPECT_TRUE(page.wait_for(row(list.kind, list.last_id) + " === null"));
        EXPECT_FALSE(page.store()[list.collection].contains(list.last_id));
        EXPECT_EQ(page.store()[list.collection].size(), 29u);
    }
}

// A delete that fails leaves its row, and the banner says why, as the views'
// failures are shown.
TEST(PanelWindow, ADeleteThatFailsIsShownWithItsReason)
{
    TempDir data;
    JsonValue server = {{"args", JsonValue::array()}, {"command", "unused"}, {"env", JsonValue::object()},
        {"name", "Kept"}, {"tools", nullptr}};
    write_file(data / "store.json", json_pretty_text(store_with({{"s1", server}})));
    auto options = real_core(data.path());
    options.commands = [core = options.commands](CommandCall call) {
        if (call.name != "delete_server")
            return core(std::move(call));
        call.reply(make_error("The store is read-only"));
        return true;
    };
    Page page(std::move(options));
    ASSERT_TRUE(page.click("document.querySelector('[data-testid=delete-server-s1]')"));
    EXPECT_TRUE(page.banner_seen("Failed to delete server: The store is read-only"));
    EXPECT_EQ(page.value("return __e2e.banners.length;"), 1);
    EXPECT_TRUE(page.value("return " + row("server", "s1") + " !== null;").get<bool>());
    EXPECT_TRUE(page.store()["servers"].contains("s1"));
}

// While saves of the store fail, Save claims no success: the lasting notice
// stays in view, and the change is written with the next save that works.
TEST(PanelWindow, SaveClaimsNoSuccessWhileSavesFail)
{
    TempDir root;
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_symlink("../missing/flows.json", root.path() / "data" / "store.json");
    Page page(root / "data");
    const std::string notice = "document.querySelector('[data-testid=save-failure-notice]')";
    // The start's default document could not be written.
    ASSERT_TRUE(page.wait_for(notice + "?.textContent.startsWith('Changes could not be saved: ')"));

    ASSERT_TRUE(page.type_into(Page::element("input[placeholder='New flow name']"), "Draft"));
    ASSERT_TRUE(page.click(Page::element("[data-testid=create-flow]")));
    std::string flow_id = page.row_id("flow", "Draft");
    ASSERT_FALSE(flow_id.empty());
    ASSERT_TRUE(page.wait_for(flow_editor + " && document.querySelector('input[aria-label=\"Flow name\"]')?.value === 'Draft'"));
    const std::string name_field = Page::element("input[aria-label='Flow name']");
    const std::string save_button = Page::element("button", "Save Changes");
    ASSERT_TRUE(page.click(name_field));
    ASSERT_TRUE(page.app.type_text(" one"));
    ASSERT_TRUE(page.wait_for("!" + save_button + ".disabled"));
    ASSERT_TRUE(page.click(save_button));
    // The save answered and the lists were reloaded after it: a banner would
    // have been shown before the row's new name.
    ASSERT_TRUE(page.wait_for(row("flow", flow_id) + "?.textContent === 'Draft one' && " + save_button + ".disabled"));
    EXPECT_EQ(page.value("return __e2e.banners;"), JsonValue::array());
    EXPECT_EQ(page.value("return " + notice + ".contains(document.elementFromPoint(...(r => [r.left + r.width / 2, "
                  "r.top + r.height / 2])(" + notice + ".getBoundingClientRect())));"),
        true);
    EXPECT_TRUE(page.value("return " + notice + ".textContent.startsWith('Changes could not be saved: ');").get<bool>());
    EXPECT_EQ(page.store()["flows"][flow_id]["name"], "Draft one");

    // The directory is there again: the next save works and the notice goes.
    std::filesystem::create_directories(root / "missing");
    ASSERT_TRUE(page.click(name_field));
    ASSERT_TRUE(page.app.key("End"));
    ASSERT_TRUE(page.app.type_text(" two"));
    ASSERT_TRUE(page.wait_for("!" + save_button + ".disabled"));
    ASSERT_TRUE(page.click(save_button));
    EXPECT_TRUE(page.wait_for(notice + " === null"));
    ASSERT_TRUE(page.app.wait_until([&] {
        auto file = json_parse_text(read_file(root / "missing" / "flows.json"));
        return file.ok() && file.value()["flow-store"]["flows"][flow_id]["name"] == "Draft one two";
    }));

    // Saves work: Save says so again.
    ASSERT_TRUE(page.click(name_field));
    ASSERT_TRUE(page.app.key("End"));
    ASSERT_TRUE(page.app.type_text("!"));
    ASSERT_TRUE(page.wait_for("!" + save_button + ".disabled"));
    ASSERT_TRUE(page.click(save_button));
    EXPECT_TRUE(page.banner_seen("Changes saved successfully"));
}

// The details of a split of 10,000 items, run on the canvas: 20,003 values, the
// last the collected array. Only the cards near the view are built, the end is
// reached by scrolling, and the collected array's card builds only the lines in
// its own view, which scrolls with the wheel.
TEST(PanelWindow, TheDetailsOfARunOfTenThousandItemsBuildOnlyWhatIsInView)
{
    TempDir data;
    write_file(data / "store.json", split_flow_store_file({.items = 10000, .end = SplitFlowEnd::collect}));
    Page page(data.path());
    ASSERT_TRUE(page.wait_for(flow_editor));
    auto run_id = parsed(page.app.invoke("create_run_from_node", R"({"nodeId":"trigger"})"));
    ASSERT_TRUE(run_id.is_string());
    ASSERT_TRUE(wait_for_stored_values(page, run_id.get<std::string>(), 20003));

    ASSERT_TRUE(page.click(row("run", run_id.get<std::string>())));
    const std::string cards = "[...document.querySelectorAll('[data-testid=edge-value-card]')]";
    const std::string scroller = "document.querySelector('[data-testid=run-details-scroll]')";
    ASSERT_TRUE(page.wait_for(cards + ".length > 0"));
    EXPECT_EQ(page.value("return " + cards + "[0].querySelector('h3').textContent;"), "Edge: trigger-items");
    EXPECT_TRUE(page.value("return " + Page::element("h2", "Edge Values") + " !== null;").get<bool>());
    const double built = page.value("return " + cards + ".length;").get<double>();
    EXPECT_LT(built, 40.0);
    EXPECT_GT(page.value("return " + scroller + ".scrollHeight;").get<double>(), 20003.0 * 100);

    // To the end, as a user drags the scrollbar there: cards met on the way
    // may be taller than their guess, so the end moves until it is reached.
    ASSERT_TRUE(page.wait_for("(s => { s.scrollTop = s.scrollHeight; return s.scrollTop + s.clientHeight >= "
                              "s.scrollHeight - 1 && " +
        cards + ".some((c) => c.textContent.includes('Sequence: 20002')); })(" + scroller + ")"));
    EXPECT_LT(page.value("return " + cards + ".length;").get<double>(), 40.0);
    const std::string last = cards + ".find((c) => c.textContent.includes('Sequence: 20002'))";
    EXPECT_EQ(page.value("return " + last + ".querySelector('h3').textContent;"), "Edge: collect-display");
    const std::string box = last + ".querySelector('[data-testid=long-value]')";
    ASSERT_TRUE(page.wait_for(box + " !== null"));
    const std::string box_text = box + ".textContent";
    EXPECT_TRUE(page.value("return " + box_text + ".startsWith('[\\n  0,\\n  2,\\n');").get<bool>());
    EXPECT_FALSE(page.value("return " + box_text + ".includes('19998');").get<bool>());
    EXPECT_LE(page.value("return " + box + ".getBoundingClientRect().height;").get<double>(), 24 * 16.0);
    page.screenshot("run-details-ten-thousand-items.png");

    // Wheel turns over the collected array scroll it, not the list.
    const double list_at = page.value("return " + scroller + ".scrollTop;").get<double>();
    auto over = page.point_of(box);
    ASSERT_TRUE(over);
    ASSERT_TRUE(page.app.xdotool({"mousemove", "--sync", std::to_string(over->first), std::to_string(over->second),
        "click", "--repeat", "10", "5"}));
    ASSERT_TRUE(page.wait_for(box + ".scrollTop > 0"));
    EXPECT_EQ(page.value("return " + scroller + ".scrollTop;").get<double>(), list_at);
    ASSERT_TRUE(page.wait_for("(b => { b.scrollTop = b.scrollHeight; return b.textContent.endsWith('  19998\\n]'); })(" +
        box + ")"));
}

} // namespace
} // namespace fenmarlo::testing
