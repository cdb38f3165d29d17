// The flow canvas in the real window against the program's own core, driven by
// real pointer and key input through the X server: nodes from the add-node menu,
// handles joined by dragging, expressions typed into the editor, a saved flow
// run from its trigger and its values on the canvas.

#include "base/task_runtime.h"

#include "canvas_fixture.h"
#include "split_flow.h"

namespace fenmarlo::testing {
namespace {

std::string node_position(CanvasDriver& canvas, const std::string& node_id)
{
    return canvas.js("return position(" + js_string(node_id) + ");");
}

// What a user sees of a run on an edge: the "data" button and its tooltip.
std::string edge_button_title(CanvasDriver& canvas, const std::string& edge_id)
{
    auto title = json_parse_text(canvas.js("return " + button_in(edge_label(edge_id), "data") + "?.title ?? null;"));
    return title.value().is_string() ? title.value().get<std::string>() : "";
}

// Notes the run events that reach the page, beside the page's own handling.
void watch_run_events(CanvasDriver& canvas)
{
    canvas.js(R"js(
        window.__runEvents = { count: 0, lastValues: 0 };
        const deliver = window.__fenmarloDeliver;
        window.__fenmarloDeliver = (name, payload) => {
            if (name === 'run-state-changed') {
                window.__runEvents.count += 1;
                window.__runEvents.lastValues = JSON.parse(payload).edge_values.length;
            }
            deliver(name, payload);
        };)js");
}

// Trigger -> Evaluate (1+1) -> Display, built and run as a user does it.
TEST_F(CanvasTest, BuildSaveAndRunAFlowWithRealInput)
{
    canvas.create_flow("Adds one and one");
    const std::string flow_id = canvas.flow_id();
    // An empty flow is shown as it is: canvas units are CSS pixels from the
    // canvas's corner, so the menu points below are the nodes' places.
    ASSERT_EQ(canvas.js("return viewport();"), "[0,0,1]");

    // Each node lands on the 20-unit grid point nearest to where the menu opened.
    auto trigger = canvas.add_node({47, 93}, "Manual Trigger Node");
    EXPECT_TRUE(canvas.save_enabled());
    auto eval = canvas.add_node({293, 87}, "Eval Node");

    auto display = canvas.add_node({633, 109}, "Display Node");

    EXPECT_EQ(node_position(canvas, trigger), "[40,100]");
    EXPECT_EQ(node_position(canvas, eval), "[300,80]");
    EXPECT_EQ(node_position(canvas, display), "[640,100]");
    // Adding the first node to an empty flow does not move the view.
    EXPECT_EQ(canvas.js("return viewport();"), "[0,0,1]");
    EXPECT_EQ(trigger.rfind("manualTriggerNode-", 0), 0u) << trigger;
    EXPECT_EQ(eval.rfind("evalNode-", 0), 0u) << eval;
    EXPECT_EQ(display.rfind("displayNode-", 0), 0u) << display;

    auto first_edge = canvas.connect(trigger, "output", eval, "input");
    auto second_edge = canvas.connect(eval, "output", display, "input");
    EXPECT_EQ(first_edge, trigger + "-" + eval);
    EXPECT_EQ(second_edge, eval + "-" + display);

    canvas.type_into_editor(node_element(eval), "1+1");
    canvas.wait("editorText(" + node_element(eval) + ") === '1+1'", "the typed expression");

    // A run executes the stored flow: no trigger while the canvas differs from it.
    const std::string trigger_button = button_in(node_element(trigger), "Trigger");
    EXPECT_TRUE(canvas.js_true(trigger_button + ".disabled"));
    canvas.save();
    EXPECT_FALSE(canvas.js_true(trigger_button + ".disabled"));

    auto flow = stored_flow(app, flow_id);
    EXPECT_EQ(flow["name"], "Adds one and one");
    ASSERT_EQ(flow["nodes"].size(), 3u);
    ASSERT_NE(find_by_id(flow["nodes"], eval), nullptr);
    const auto& eval_node = *find_by_id(flow["nodes"], eval);
    EXPECT_EQ(eval_node["type"], "evalNode");
    EXPECT_EQ(eval_node["data"], (JsonValue{{"expression", "1+1"}, {"inputs", JsonValue::array()}}));
    EXPECT_EQ(eval_node["position"], (JsonValue{{"x", 300}, {"y", 80}}));
    ASSERT_EQ(flow["edges"].size(), 2u);
    ASSERT_NE(find_by_id(flow["edges"], second_edge), nullptr);
    EXPECT_EQ(*find_by_id(flow["edges"], second_edge),
        (JsonValue{{"id", second_edge}, {"source", eval}, {"source_handle", "output"}, {"target", display},
            {"target_handle", "input"}}));

    // Dragged away and dropped where it was: the canvas is as saved again.
    {
        auto grip = canvas.center_of(node_element(display) + ".querySelector('.drag-handle__custom')");
        canvas.press(grip);
        // The node follows the pointer from where the pointer crossed the
        // canvas's drag threshold: cross it in a small step, as a hand does.
        canvas.move_to({grip.x + 2, grip.y + 1}, 1);
        canvas.move_to({grip.x + 100, grip.y + 60});
        canvas.wait("!saveButton().disabled", "the moved node to count as a change");
        canvas.move_to(grip);
        canvas.release();
        canvas.wait("!" + node_element(display) + ".classList.contains('dragging') && JSON.stringify(position(" +
                js_string(display) + ")) === '[640,100]'",
            "the node to be dropped where it was");
        EXPECT_FALSE(canvas.save_enabled());
        EXPECT_FALSE(canvas.js_true(trigger_button + ".disabled"));
    }

    watch_run_events(canvas);
    canvas.click(trigger_button);
    canvas.wait("editorText(" + node_element(display) + "?.querySelector('[data-testid=display-value]')) === '2'",
        "2 in the display node");
    canvas.wait(button_in(edge_label(first_edge), "data") + " && " + button_in(edge_label(second_edge), "data"),
        "the data button on both edges");
    EXPECT_EQ(edge_button_title(canvas, first_edge), "1 values");
    EXPECT_EQ(edge_button_title(canvas, second_edge), "1 values");
    // Shown from the events as they came (one for each value; the shell may
    // replace one still waiting for the page by the next, which holds it too).
    auto events = json_parse_text(canvas.js("return window.__runEvents;")).value();
    EXPECT_GE(events["count"], 1);
    EXPECT_LE(events["count"], 2);
    EXPECT_EQ(events["lastValues"], 2);
    // The events change what is shown, never what would be saved.
    EXPECT_FALSE(canvas.save_enabled());

    canvas.click(button_in(edge_label(second_edge), "data"));
    canvas.wait(
        edge_label(second_edge) + ".querySelector('[data-testid=edge-values-popup] textarea')", "the values popup");
    EXPECT_EQ(canvas.js("return [..." + edge_label(second_edge) +
                  ".querySelectorAll('[data-testid=edge-values-popup] textarea')].map((t) => t.value);"),
        R"(["2"])");
    auto shot = artifact("flow-canvas.png");
    EXPECT_TRUE(app.snapshot(shot.string()));
    std::printf("screenshot of the finished canvas: %s\n", shot.c_str());

    // Another flow, then this one again: the latest run's values come back.
    canvas.create_flow("Another flow");
    canvas.wait("!" + node_element(display), "the other flow's canvas");
    canvas.open_flow(flow_id);
    canvas.wait("editorText(" + node_element(display) + "?.querySelector('[data-testid=display-value]')) === '2'",
        "2 in the display node of the reopened flow");
    canvas.wait(button_in(edge_label(first_edge), "data") + " && " + button_in(edge_label(second_edge), "data"),
        "the data button on both edges of the reopened flow");
    EXPECT_EQ(edge_button_title(canvas, first_edge), "1 values");
    EXPECT_EQ(edge_button_title(canvas, second_edge), "1 values");
    EXPECT_FALSE(canvas.save_enabled());

    auto run = parsed(app.invoke("get_latest_run", json_compact_text(JsonValue{{"flowId", flow_id}})));
    ASSERT_EQ(run["edge_values"].size(), 2u);
    EXPECT_EQ(run["edge_values"][1]["value"], 2);
    EXPECT_EQ(run["edge_values"][1]["edge_id"], second_edge);
}

// The middle of an edge's drawn path, in page coordinates.
PagePoint edge_middle(CanvasDriver& canvas, const std::string& edge_id)
{
    auto point = json_parse_text(canvas.js(R"js(
        const path = document.querySelector(`.react-flow__edge[data-id="${CSS.escape(id)}"] .react-flow__edge-path`);
        const p = path.getPointAtLength(path.getTotalLength() / 2);
        const m = path.getScreenCTM();
        return [p.x * m.a + p.y * m.c + m.e, p.x * m.b + p.y * m.d + m.f];)js",
                                     {{"id", edge_id}}))
                     .value();
    return {point[0].get<double>(), point[1].get<double>()};
}

std::string computed(const std::string& element_expression, const std::string& property)
{
    return "getComputedStyle(" + element_expression + ")." + property;
}

// Two handles that an edge already joins are not joined again (every value
// would cross twice); what is selected, and so what Backspace deletes, shows.
TEST_F(CanvasTest, JoiningTwoHandlesAgainAddsNothingAndSelectionsShow)
{
    canvas.create_flow("Joins once");
    const std::string flow_id = canvas.flow_id();
    auto trigger = canvas.add_node({47, 93}, "Manual Trigger Node");
    auto first = canvas.add_node({333, 87}, "Display Node");
    auto second = canvas.add_node({333, 307}, "Display Node");
    auto edge = canvas.connect(trigger, "output", first, "input");

    // Once more, then to the other display node. The page handles each drag's
    // release before the next drag starts, so a second edge from the first
    // drag would be drawn before the edge of the last.
    canvas.drag(canvas.center_of(handle_element(trigger, "output")), canvas.center_of(handle_element(first, "input")));
    auto other = canvas.connect(trigger, "output", second, "input");
    EXPECT_EQ(canvas.js("return edgeIds();"), json_compact_text(JsonValue{edge, other}));
    canvas.save();
    EXPECT_EQ(stored_flow(app, flow_id)["edges"].size(), 2u);

    const std::string frame = node_element(first) + ".querySelector('[data-testid=node-frame]')";
    const std::string path = "document.querySelector(`.react-flow__edge[data-id=\"${CSS.escape(" + js_string(edge) +
        ")}\"] .react-flow__edge-path`)";
    const std::string plain_shadow = canvas.js("return " + computed(frame, "boxShadow") + ";");
    EXPECT_EQ(canvas.js("return " + computed(path, "stroke") + ";"), "\"rgb(102, 102, 102)\"");

    canvas.click(node_element(first) + ".querySelector('.drag-handle__custom')");
    canvas.wait(node_element(first) + ".classList.contains('selected')", "the node's selection");
    EXPECT_NE(canvas.js("return " + computed(frame, "boxShadow") + ";"), plain_shadow);
    EXPECT_EQ(canvas.js("return " +
                  computed(node_element(second) + ".querySelector('[data-testid=node-frame]')", "boxShadow") + ";"),
        plain_shadow);

    canvas.click_at(edge_middle(canvas, edge));
    canvas.wait("document.querySelector(`.react-flow__edge[data-id=\"${CSS.escape(" + js_string(edge) +
            ")}\"]`).classList.contains('selected')",
        "the edge's selection");
    EXPECT_EQ(canvas.js("return " + computed(path, "stroke") + ";"), "\"rgb(59, 130, 246)\"");
    // Selecting the edge took the selection from the node.
    EXPECT_EQ(canvas.js("return " + computed(frame, "boxShadow") + ";"), plain_shadow);
    EXPECT_TRUE(app.snapshot(artifact("selected-edge.png").string()));
}

// A tool of the test tool server: server and tool chosen, inputs from the tool's
// schema set to literals, the call run and its answer on the edge.
TEST_F(CanvasTest, AToolNodeCallsTheChosenTool)
{
    auto server_id = parsed(app.invoke("create_server", R"({"name":"Test tools"})")).get<std::string>();
    JsonValue server = {{"name", "Test tools"}, {"command", FENMARLO_TEST_TOOL_SERVER}, {"args", JsonValue::array()},
        {"env", JsonValue::object()}, {"tools", nullptr}};
    ASSERT_TRUE(
        app.invoke("update_server", json_compact_text(JsonValue{{"serverId", server_id}, {"server", server}})).ok());
    ASSERT_TRUE(app.invoke("populate_tools", json_compact_text(JsonValue{{"serverId", server_id}})).ok());

    canvas.create_flow("Calls a tool");
    const std::string flow_id = canvas.flow_id();
    auto trigger = canvas.add_node({47, 93}, "Manual Trigger Node");
    auto tool = canvas.add_node({293, 87}, "Mcp Server Tool Use Node");
    auto display = canvas.add_node({633, 109}, "Display Node");

    const std::string tool_node = node_element(tool);
    canvas.choose(tool_node + ".querySelector('select[aria-label=Server]')", "Test tools");
    canvas.wait(tool_node + ".querySelector('select[aria-label=Tool]')", "the tool select");
    canvas.choose(tool_node + ".querySelector('select[aria-label=Tool]')", "add");
    // One input for each property of the tool's schema.
    canvas.wait("JSON.stringify([..." + tool_node +
            ".querySelectorAll('[data-testid=input-row]')].map((r) => r.querySelector('span').textContent)) "
            "=== '[\"a\",\"b\"]'",
        "the inputs a and b");
    EXPECT_EQ(canvas.js("return [..." + tool_node +
                  ".querySelectorAll('[data-testid=input-row] .react-flow__handle')].map((h) => h.dataset.handleid);"),
        R"(["input-0","input-1"])");
    for (auto [index, literal] : {std::pair{0, "2"}, std::pair{1, "3"}}) {
        const std::string row =
            tool_node + ".querySelectorAll('[data-testid=input-row]')[" + std::to_string(index) + "]";
        canvas.choose(row + ".querySelector('select')", "JSON Literal");
        canvas.type_into_editor(row + ".querySelector('[data-testid=literal-editor]')", literal);
        canvas.wait("editorText(" + row + ".querySelector('[data-testid=literal-editor]')) === " + js_string(literal),
            "the typed literal");
    }
    // A literal input has no handle of its own.
    EXPECT_EQ(
        canvas.js("return " + tool_node + ".querySelectorAll('[data-testid=input-row] .react-flow__handle').length;"),
        "0");

    canvas.connect(trigger, "output", tool, "input");
    auto result_edge = canvas.connect(tool, "output", display, "input");
    canvas.save();
    auto stored = stored_flow(app, flow_id);
    ASSERT_NE(find_by_id(stored["nodes"], tool), nullptr);
    EXPECT_EQ((*find_by_id(stored["nodes"], tool))["data"],
        (JsonValue{{"serverId", server_id}, {"toolName", "add"},
            {"inputs",
                {{{"literalValue", "2"}, {"name", "a"}, {"type", "json_literal"}},
                    {{"literalValue", "3"}, {"name", "b"}, {"type", "json_literal"}}}}}));

    canvas.click(button_in(node_element(trigger), "Trigger"));
    canvas.wait(button_in(edge_label(result_edge), "data"), "the tool's answer on the edge");
    canvas.click(button_in(edge_label(result_edge), "data"));
    canvas.wait(
        edge_label(result_edge) + ".querySelector('[data-testid=edge-values-popup] textarea')", "the values popup");
    auto shown = json_parse_text(canvas.js(
        "return " + edge_label(result_edge) + ".querySelector('[data-testid=edge-values-popup] textarea').value;"));
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(
        json_parse_text(shown.value().get<std::string>()).value(), JsonValue::parse(R"([{"text":"5","type":"text"}])"));
    EXPECT_TRUE(app.snapshot(artifact("tool-node-canvas.png").string()));
}

// Two runs of a flow that announces hundreds of values, started one right after
// the other: waiting events may be replaced by newer ones, but the page gets
// each run's last event, byte for byte the run as stored, and the canvas ends
// with the final values.
TEST(CanvasRuns, ThePageGetsEveryRunsFinalValues)
{
    constexpr int items = 300;
    SplitFlowWindow window({.items = items, .end = SplitFlowEnd::collect});
    auto& app = window.app;
    auto& canvas = window.canvas;
    canvas.js(R"js(
        window.__lastPayloads = {};
        const deliver = window.__fenmarloDeliver;
        window.__fenmarloDeliver = (name, payload) => {
            if (name === 'run-state-changed') window.__lastPayloads[JSON.parse(payload).id] = payload;
            deliver(name, payload);
        };)js");

    // The second click a little aside: a pointer that is already in place does
    // not move, and a move that waits for the pointer to arrive would not end.
    auto trigger = canvas.center_of(button_in(node_element("trigger"), "Trigger"));
    canvas.click_at(trigger);
    canvas.click_at({trigger.x + 3, trigger.y + 1});
    const std::string every_value = std::to_string(2 * items + 3);
    canvas.wait("Object.keys(window.__lastPayloads).length === 2 && Object.values(window.__lastPayloads).every((p) => "
                "JSON.parse(p).edge_values.length === " +
            every_value + ")",
        "the last event of both runs");
    const std::string many = std::to_string(items) + " values";
    for (const auto& [edge_id, title] : {std::pair<std::string, std::string>{"split-double", many},
             {"double-collect", many}, {"collect-display", "1 values"}})
        canvas.wait(
            button_in(edge_label(edge_id), "data") + "?.title === " + js_string(title), "the count on " + edge_id);
    // The editor draws the lines in view: the collected array's first ones.
    canvas.wait("editorText(" + node_element("display") +
            "?.querySelector('[data-testid=display-value]'))?.startsWith('[\\n  0,\\n  2,')",
        "the collected array in the display node");

    ASSERT_TRUE(app.wait_until([&] { return app.handle()->runtime().running_executions() == 0; }));
    auto payloads = json_parse_text(canvas.js("return window.__lastPayloads;")).value();
    for (const auto& [run_id, payload] : payloads.items()) {
        auto stored = app.invoke("get_run", json_compact_text(JsonValue{{"runId", run_id}}));
        ASSERT_TRUE(stored.ok()) << stored.error();
        EXPECT_EQ(payload.get<std::string>(), stored.value()) << run_id;
    }
}

} // namespace
} // namespace fenmarlo::testing
