/*
 * Builds a stored flow as store-file text, opens the real window on it, and writes a page script
 * that times a run. split_flow_store_file lays the nodes out left to right and wires them with
 * edges. core_on_flow writes that text into the data directory before the harness starts the core.
 * SplitFlowWindow depends on its members being built in declared order: data, then app, then
 * canvas. The watch script wraps the page's event deliverer and, from the next Trigger click,
 * samples animation frames until the caller's condition holds.
 */
#include "split_flow.h"

#include "json/json.h"

namespace fenmarlo::testing {

namespace {

// Every node sits at y 100; the caller picks x, and data defaults to an empty object.
JsonValue node(const char* id, const char* type, double x, JsonValue data = JsonValue::object())
{
    return {{"id", id}, {"type", type}, {"position", {{"x", x}, {"y", 100}}}, {"data", std::move(data)}};
}

JsonValue edge(const char* source, const char* target, const char* target_handle)
{
    // The id joins source and target, so edge("items", "split", "input") gets the id
    // "items-split"; the source handle is always "output".
    return {{"id", std::string(source) + "-" + target}, {"source", source}, {"source_handle", "output"},
        {"target", target}, {"target_handle", target_handle}};
}

} // namespace

std::string split_flow_store_file(const SplitFlow& flow)
{
    // The doubling node has a single input named x, which its "x * 2" expression reads.
    JsonValue script_inputs = JsonValue::array({{{"name", "x"}, {"type", "take_value"}}});
    // With items = 3, the items expression is "Array.from({ length: 3 }, (_, i) => i)", which
    // yields [0, 1, 2].
    JsonValue nodes = {
        node("trigger", "manualTriggerNode", 0),
        node("items", "evalNode", 260,
            {{"expression", "Array.from({ length: " + std::to_string(flow.items) + " }, (_, i) => i)"},
                {"inputs", JsonValue::array()}}),
        node("split", "forNode", 600),
        node("double", "evalNode", 940, {{"expression", "x * 2"}, {"inputs", script_inputs}}),
    };
    // The split feeds the doubler's "input-0" handle; every other edge targets "input".
    JsonValue edges = {
        edge("trigger", "items", "input"), edge("items", "split", "input"), edge("split", "double", "input-0")};
    // With collect, the display moves from x 1280 to 1620, so every column after the first stays
    // 340 apart.
    if (flow.end == SplitFlowEnd::collect) {
        nodes.push_back(node("collect", "collectNode", 1280));
        nodes.push_back(node("display", "displayNode", 1620));
        edges.push_back(edge("double", "collect", "input"));
        edges.push_back(edge("collect", "display", "input"));
    } else {
        nodes.push_back(node("display", "displayNode", 1280));
        edges.push_back(edge("double", "display", "input"));
    }
    JsonValue stored = {{"name", "Many values"}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
    // The flow is stored under "flow-store", keyed by split_flow_id, with empty runs and servers.
    JsonValue store = {{"flow-store",
        {{"app_version", "0.0.5"}, {"flows", {{split_flow_id, std::move(stored)}}}, {"runs", JsonValue::object()},
            {"servers", JsonValue::object()}}}};
    return json_pretty_text(store);
}

namespace {

HarnessOptions core_on_flow(const std::filesystem::path& data_dir, const SplitFlow& flow)
{
    // The store file is written before real_core is called on the same directory.
    write_file(data_dir / "store.json", split_flow_store_file(flow));
    return real_core(data_dir);
}

} // namespace

// data is declared before app, so data.path() already exists when core_on_flow runs, and canvas is
// built on an already constructed app.
SplitFlowWindow::SplitFlowWindow(const SplitFlow& flow) : app(core_on_flow(data.path(), flow)), canvas(app)
{
    app.wait_for_page();
    canvas.enlarge_window();
    // Waits until the display node is present and the viewport is no longer [0,0,1], taken here as
    // the sign that the fit has happened.
    canvas.wait(node_element("display") + " && JSON.stringify(viewport()) !== '[0,0,1]'", "the fitted canvas");
}

std::string split_flow_watch_script(std::string_view shown)
{
    // The page still gets every event through the saved deliverer, but only 'run-state-changed'
    // events are counted.
    std::string script = R"js(
        window.__bench = { events: 0, clickedAt: 0, lastEventAt: 0, shownAt: 0, longestFrameGap: 0, frames: 0 };
        const deliver = window.__fenmarloDeliver;
        window.__fenmarloDeliver = (name, payload) => {
            deliver(name, payload);
            if (name !== 'run-state-changed') return;
            window.__bench.events += 1;
            window.__bench.lastEventAt = performance.now();
        };
        const count = (edgeId) =>
            byText(document.querySelector(`[data-testid="edge-label-${edgeId}"]`), 'button', 'data')?.title;
        const shown = () => )js";
    // shown is pasted in as the body of an arrow function, so it must be a single expression:
    // "count('split-double')" becomes "const shown = () => count('split-double');".
    script += shown;
    // The listener runs in the capture phase and only once, so clickedAt is set before the page's
    // own handler and only for the next click. Each frame widens longestFrameGap and stops asking
    // for frames once shown() is truthy.
    script += R"js(;
        byText(node('trigger'), 'button', 'Trigger').addEventListener('click', () => {
            window.__bench.clickedAt = performance.now();
            let last = performance.now();
            const frame = (now) => {
                window.__bench.longestFrameGap = Math.max(window.__bench.longestFrameGap, now - last);
                window.__bench.frames += 1;
                last = now;
                if (shown()) { window.__bench.shownAt = performance.now(); return; }
                requestAnimationFrame(frame);
            };
            requestAnimationFrame(frame);
        }, { capture: true, once: true });)js";
    return script;
}

} // namespace fenmarlo::testing
