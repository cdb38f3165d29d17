// Flows that are in the store before the window opens, shown and run on the
// real canvas with real pointer input: a tool node whose server is gone, whose
// run fails where the user sees it, and display nodes whose viewers follow the
// length of their values.

#include "canvas_fixture.h"

namespace fenmarlo::testing {
namespace {

// The store file with one flow, "f1", which the page opens at start.
std::string store_with_flow(const std::string& flow_json)
{
    return R"({"flow-store": {"app_version": "0.0.5", "flows": {"f1": )" + flow_json +
        R"(}, "servers": {}, "runs": {}}})";
}

// A stored flow is fitted into view once its nodes are measured; a click before
// that would land where a node no longer is.
void wait_for_fitted_view(CanvasDriver& canvas)
{
    canvas.wait("document.querySelector('[data-testid=flow-editor][data-view-ready]')", "the view fitted to the flow");
}

// Trigger -> a tool node of a server that is not in the store.
const char* const flow_with_a_gone_server = R"({"name": "Calls a gone server",
    "nodes": [{"id": "T", "type": "manualTriggerNode", "position": {"x": 0, "y": 0}, "data": {}},
              {"id": "M", "type": "mcpServerToolUseNode", "position": {"x": 300, "y": 0},
               "data": {"serverId": "gone-server", "toolName": "echo",
                        "inputs": [{"name": "text", "type": "take_value"}]}}],
    "edges": [{"id": "T-M", "source": "T", "source_handle": "output", "target": "M", "target_handle": "input-0"}]})";

class GoneServerFlow : public CanvasTest {
protected:
    GoneServerFlow() : CanvasTest(store_with_flow(flow_with_a_gone_server)) {}
};

TEST_F(GoneServerFlow, KeepsItsToolNodeAndShowsWhyTheRunFailed)
{
    const std::string tool = node_element("M");
    canvas.wait(tool + "?.querySelector('[data-testid=tool-node-missing]')", "the note on the tool node");
    wait_for_fitted_view(canvas);
    EXPECT_EQ(canvas.js("return " + tool + ".querySelector('[data-testid=tool-node-missing]').textContent;"),
        R"("The server of this node is missing")");
    // Its input, the input's handle and the edge into it are as stored.
    EXPECT_EQ(canvas.js("return [..." + tool +
                  ".querySelectorAll('[data-testid=input-row]')].map((r) => r.querySelector('span').textContent);"),
        R"(["text"])");
    EXPECT_TRUE(canvas.js_true(handle_element("M", "input-0")));
    canvas.wait("JSON.stringify(edgeIds()) === '[\"T-M\"]'", "the edge into the input");
    EXPECT_FALSE(canvas.save_enabled());

    watch_banners(canvas);
    canvas.click(button_in(node_element("T"), "Trigger"));
    const std::string failure = "document.querySelector('[data-testid=run-failure]')";
    canvas.wait(failure + "?.textContent === 'Run failed: Server gone-server not found'", "why the run failed");
    // The failed run is stored with the value that reached the tool node, which
    // the canvas shows like any run's.
    auto run = parsed(app.invoke("get_latest_run", R"({"flowId":"f1"})"));
    EXPECT_EQ(run["edge_values"].size(), 1u);
    EXPECT_EQ(run["error"], "Server gone-server not found");
    canvas.wait(button_in(edge_label("T-M"), "data") + "?.title === '1 values'", "the value on the edge");
    EXPECT_EQ(stored_flow(app, "f1"), json_parse_text(flow_with_a_gone_server).value());
    EXPECT_FALSE(canvas.save_enabled());

    // The notice names the run it is for: this one.
    const std::string first_run = run["id"].get<std::string>();
    EXPECT_EQ(canvas.js("return " + failure + ".dataset.runId;"), json_compact_text(run["id"]));

    // It outlasts a banner shown after it, and is the next run's once that has
    // started and failed.
    const std::string name_field =
        "document.querySelector('[data-testid=flow-editor] input[aria-label=\"Flow name\"]')";
    canvas.click(name_field);
    ASSERT_TRUE(app.type_text("!"));
    canvas.wait("!saveButton().disabled", "the rename to be unsaved");
    canvas.save();
    canvas.wait("window.__banners.some(([, text]) => text === 'Changes saved successfully')", "the save's banner");
    canvas.wait("document.querySelector('[data-testid=status-toast]') === null", "the banner to go");
    EXPECT_TRUE(canvas.js_true(failure + "?.textContent === 'Run failed: Server gone-server not found'"));
    EXPECT_TRUE(canvas.js_true(failure + "?.dataset.runId === " + js_string(first_run)));
    // The next run fails at once, so its start and its failure may reach the
    // page together and the notice never leave it: which run it is for tells.
    auto runs_before = parsed(app.invoke("get_flow_store"))["runs"];
    canvas.click(button_in(node_element("T"), "Trigger"));
    std::string next_run;
    ASSERT_TRUE(app.wait_until([&] {
        const JsonValue runs = parsed(app.invoke("get_flow_store"))["runs"];
        for (const auto& [id, stored] : runs.items())
            if (!runs_before.contains(id))
                next_run = id;
        return !next_run.empty();
    }));
    canvas.wait(failure + "?.dataset.runId === " + js_string(next_run) + " && " + failure +
            ".textContent === 'Run failed: Server gone-server not found'",
        "the next run's failure");
    EXPECT_TRUE(canvas.js_true("window.__banners.every(([, text]) => !text.startsWith('Run failed'))"));
}

// Two evaluations shown in display nodes: a five-line array and a long one.
const char* const flow_with_two_displays = R"json({"name": "Shows arrays",
    "nodes": [{"id": "T", "type": "manualTriggerNode", "position": {"x": 0, "y": 0}, "data": {}},
              {"id": "short", "type": "evalNode", "position": {"x": 240, "y": 0},
               "data": {"expression": "[1, 2, 3]", "inputs": []}},
              {"id": "long", "type": "evalNode", "position": {"x": 240, "y": 300},
               "data": {"expression": "Array.from({ length: 40 }, (_, i) => i)", "inputs": []}},
              {"id": "D1", "type": "displayNode", "position": {"x": 600, "y": 0}, "data": {}},
              {"id": "D2", "type": "displayNode", "position": {"x": 600, "y": 300}, "data": {}}],
    "edges": [{"id": "T-short", "source": "T", "source_handle": "output", "target": "short", "target_handle": "input"},
              {"id": "T-long", "source": "T", "source_handle": "output", "target": "long", "target_handle": "input"},
              {"id": "short-D1", "source": "short", "source_handle": "output", "target": "D1", "target_handle": "input"},
              {"id": "long-D2", "source": "long", "source_handle": "output", "target": "D2", "target_handle": "input"}]})json";

class DisplayFlow : public CanvasTest {
protected:
    DisplayFlow() : CanvasTest(store_with_flow(flow_with_two_displays)) {}
};

std::string viewer(const std::string& node_id)
{
    return node_element(node_id) + "?.querySelector('[data-testid=display-value]')";
}

// Turns the pointer's wheel over the viewer of `node_id` (X button 5 scrolls
// down, 7 right) one click at a time until `done` holds in the page, each click
// taken by the page before the next, at most `most_clicks` of them: how far a
// click scrolls, and whether clicks in quick succession are taken together,
// differ from machine to machine. False when the clicks ran out first.
bool wheel_until(ShellHarness& app, CanvasDriver& canvas, const std::string& node_id, int button,
    const std::string& done, int most_clicks)
{
    canvas.js("window.__wheels = 0; " + viewer(node_id) +
        ".addEventListener('wheel', () => { window.__wheels += 1; }, { capture: true });");
    auto over = canvas.center_of(viewer(node_id));
    auto [x, y] = app.screen_point(over.x, over.y);
    if (!app.xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}))
        return false;
    for (int clicks = 0; !canvas.js_true(done); ++clicks) {
        if (clicks == most_clicks)
            return false;
        const std::string taken = canvas.js("return window.__wheels;");
        if (!app.xdotool({"click", std::to_string(button)}))
            return false;
        canvas.wait("window.__wheels > " + taken, "the page to take the wheel click");
    }
    return true;
}

TEST_F(DisplayFlow, TheViewerGrowsWithItsValueThenScrolls)
{
    canvas.wait(node_element("D2"), "the flow");
    wait_for_fitted_view(canvas);
    canvas.click(button_in(node_element("T"), "Trigger"));
    canvas.wait("editorText(" + viewer("D1") + ") === '[\\n  1,\\n  2,\\n  3\\n]'", "the short array");
    canvas.wait("editorText(" + viewer("D2") + ")?.startsWith('[\\n  0,')", "the long array");

    // Heights in the canvas's own pixels, whatever the zoom.
    auto heights = [&](const std::string& node_id) {
        return json_parse_text(canvas.js("const v = " + viewer(node_id) + R"js(;
            const editor = v.querySelector('.monaco-editor');
            const line = parseFloat(getComputedStyle(v.querySelector('.view-line')).height);
            return [editor.offsetHeight, line];)js"))
            .value();
    };
    // Five lines with room for all of them, at least 5rem.
    canvas.wait(viewer("D1") +
            ".querySelector('.monaco-editor').offsetHeight >= 5 * "
            "parseFloat(getComputedStyle(" +
            viewer("D1") + ".querySelector('.view-line')).height)",
        "the viewer to grow to its five lines");
    auto short_viewer = heights("D1");
    EXPECT_GE(short_viewer[0].get<double>(), 80);
    EXPECT_LT(short_viewer[0].get<double>(), 6 * short_viewer[1].get<double>());
    // Forty-two lines: as high as the viewer may grow, the rest scrolled to.
    canvas.wait(viewer("D2") + ".querySelector('.monaco-editor').offsetHeight === 320", "the long viewer at its most");
    EXPECT_FALSE(canvas.js_true("editorText(" + viewer("D2") + ").endsWith(']')"));

    // Scrolled down with the pointer's wheel, as a user does. A wheel click
    // scrolls tens of pixels; the end lies about five hundred below the view.
    const std::string view_before = canvas.js("return viewport();");
    EXPECT_TRUE(wheel_until(app, canvas, "D2", 5, "editorText(" + viewer("D2") + ").endsWith('39\\n]')", 200))
        << "the end of the long array is not in view";
    // The wheel scrolled the viewer, not the canvas.
    EXPECT_EQ(canvas.js("return viewport();"), view_before);
    EXPECT_TRUE(app.snapshot(artifact("display-viewers.png").string()));
}

// A value far wider than its display node, as a tool's raw answer is.
const char* const flow_with_a_wide_value = R"json({"name": "Shows a wide value",
    "nodes": [{"id": "T", "type": "manualTriggerNode", "position": {"x": 0, "y": 0}, "data": {}},
              {"id": "wide", "type": "evalNode", "position": {"x": 240, "y": 0},
               "data": {"expression": "'x'.repeat(400) + 'END'", "inputs": []}},
              {"id": "D", "type": "displayNode", "position": {"x": 600, "y": 0}, "data": {}}],
    "edges": [{"id": "T-wide", "source": "T", "source_handle": "output", "target": "wide", "target_handle": "input"},
              {"id": "wide-D", "source": "wide", "source_handle": "output", "target": "D", "target_handle": "input"}]})json";

class WideValueFlow : public CanvasTest {
protected:
    WideValueFlow() : CanvasTest(store_with_flow(flow_with_a_wide_value)) {}
};

TEST_F(WideValueFlow, TheViewerScrollsToTheEndOfAWideValue)
{
    canvas.wait(node_element("D"), "the flow");
    wait_for_fitted_view(canvas);
    canvas.click(button_in(node_element("T"), "Trigger"));
    canvas.wait("editorText(" + viewer("D") + ")?.endsWith('END\"')", "the wide value");

    // Where the end of the value lies against the viewer's edges, in page
    // pixels: [how far its last letter is right of the right edge, how far its
    // first letter is left of the left edge]; null while it is not drawn.
    const std::string end_beyond = "(() => { const v = " + viewer("D") + R"js(;
        const box = v.querySelector('.monaco-editor').getBoundingClientRect();
        const walker = document.createTreeWalker(v.querySelector('.view-lines'), NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode()) {
            const at = t.textContent.indexOf('END');
            if (at < 0) continue;
            const range = document.createRange();
            range.setStart(t, at);
            range.setEnd(t, at + 3);
            const end = range.getBoundingClientRect();
            return [end.right - box.right, box.left - end.left];
        }
        return null; })())js";
    // The editor draws its lines a frame after it holds the text.
    canvas.wait(end_beyond + "?.[0] > 0", "the end of the wide value drawn beyond the viewer's edge");
    EXPECT_TRUE(canvas.js_true(viewer("D") + ".querySelector('.scrollbar.horizontal .slider')?.offsetWidth > 0"))
        << "no horizontal scrollbar";

    // Scrolled right with the pointer's wheel, as a user does. A wheel click
    // scrolls tens of pixels; the value is about three thousand wider than the
    // viewer.
    const std::string view_before = canvas.js("return viewport();");
    ASSERT_TRUE(wheel_until(app, canvas, "D", 7, end_beyond + "?.[0] <= 0", 500))
        << "the end is still " << canvas.js("return " + end_beyond + ";") << " px beyond the viewer's edge";
    // The end can be read: all of it lies inside the viewer.
    EXPECT_TRUE(canvas.js_true(end_beyond + "[1] <= 0")) << "the end is beyond the viewer's left edge";
    EXPECT_EQ(canvas.js("return viewport();"), view_before);
    EXPECT_TRUE(app.snapshot(artifact("display-wide-value.png").string()));
}

// A flow as tall as the canvas lets it be, at the window's first size (800 by
// 600): Trigger over two Display nodes.
const char* const tall_flow = R"json({"name": "Tall",
    "nodes": [{"id": "T", "type": "manualTriggerNode", "position": {"x": 0, "y": 0}, "data": {}},
              {"id": "D1", "type": "displayNode", "position": {"x": 0, "y": 260}, "data": {}},
              {"id": "D2", "type": "displayNode", "position": {"x": 0, "y": 520}, "data": {}}],
    "edges": [{"id": "T-D1", "source": "T", "source_handle": "output", "target": "D1", "target_handle": "input"},
              {"id": "T-D2", "source": "T", "source_handle": "output", "target": "D2", "target_handle": "input"}]})json";

// Every node lies wholly inside the canvas.
const char* const all_nodes_whole = R"js((() => {
    const c = canvasRect();
    const nodes = [...document.querySelectorAll('.react-flow__node')];
    return nodes.length === 3 && nodes.every((n) => {
        const r = n.getBoundingClientRect();
        return r.left >= c.left && r.top >= c.top && r.right <= c.right && r.bottom <= c.bottom;
    });
})())js";

// A just-opened flow stays whole when the canvas's size changes after it was
// fitted: the save notice taking its room above it, the window made larger. Once
// the user has moved the view, it stays where the user put it.
TEST(CanvasAtTheFirstWindowSize, AJustOpenedFlowStaysWholeWhenTheCanvasChangesItsSize)
{
    TempDir data;
    write_file(data / "store.json", store_with_flow(tall_flow));
    ShellHarness app(real_core(data.path()));
    app.wait_for_page();
    CanvasDriver canvas(app);
    ASSERT_TRUE(canvas.js_true("window.innerWidth === 800 && window.innerHeight === 600"));
    const std::string fitted = "document.querySelector('[data-testid=flow-editor][data-view-ready]') && ";
    canvas.wait(fitted + all_nodes_whole, "the flow fitted whole");

    // A failed save whose reason takes three lines of the notice.
    const std::string reason = "Failed creating " + std::string(120, 'd') + "/store.json.tmp-AbCdEf: No space left";
    ASSERT_TRUE(app.handle()->emit_event("store-save-failed", json_compact_text(JsonValue{{"error", reason}}), "").ok());
    canvas.wait("document.querySelector('[data-testid=save-failure-notice]')?.offsetHeight > 60",
        "the notice above the canvas");
    canvas.wait(fitted + all_nodes_whole, "the flow whole below the notice");
    EXPECT_TRUE(app.snapshot(artifact("fitted-below-the-notice.png").string()));
    const double zoom_below_notice = json_parse_text(canvas.js("return viewport()[2];")).value().get<double>();

    canvas.enlarge_window();
    canvas.wait(fitted + all_nodes_whole + " && viewport()[2] > " + json_compact_text(zoom_below_notice),
        "the flow whole and larger in the larger window");

    // The user zooms out with the wheel: the notice going leaves the view alone.
    const std::string before_wheel = canvas.js("return JSON.stringify(viewport());");
    auto over = canvas.center_of("document.querySelector('.react-flow__pane')");
    auto [x, y] = app.screen_point(over.x, over.y + 200);
    ASSERT_TRUE(app.xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "5"}));
    canvas.wait("JSON.stringify(viewport()) !== " + before_wheel, "the wheel's zoom");
    const std::string moved = canvas.js("return viewport();");
    const std::string canvas_height = canvas.js("return canvasRect().height;");
    ASSERT_TRUE(app.handle()->emit_event("store-saved", "{}", "").ok());
    canvas.wait("document.querySelector('[data-testid=save-failure-notice]') === null && canvasRect().height > " +
            canvas_height,
        "the notice to go");
    // A fit for the new size would come in the frame after the canvas took it.
    EXPECT_EQ(canvas.js("for (let i = 0; i < 3; ++i) await new Promise((r) => requestAnimationFrame(r)); "
                        "return viewport();"),
        moved);
}

} // namespace
} // namespace fenmarlo::testing
