/*
 * Implements CanvasDriver's page scripting and real input. Each script runs through the
 * ShellHarness with the page helpers put in front of it, and each action then polls with wait()
 * until the page shows its effect, throwing after 60 seconds. Real input goes through xdotool at
 * screen points that the harness derives from page points. press, move_to and release keep
 * m_pointer, so each step can confirm from the page's recorded pointer state that the step before
 * it has arrived. create_flow, add_node, connect, choose and save are built from these steps, and
 * add_node and connect find new nodes and edges by comparing the id lists read before and after
 * the action.
 */
#include "canvas_driver.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "json/json.h"

namespace fenmarlo::testing {

namespace {

using namespace std::chrono_literals;

// Generous: a slow machine under load may take many seconds to draw a change.
constexpr auto wait_timeout = 60s;

// In scope of every script the driver runs.
constexpr std::string_view page_helpers = R"js(
// Where the page last saw the pointer, and its buttons.
if (!window.__pointerSeen) {
    window.__pointerSeen = { x: NaN, y: NaN, buttons: 0 };
    for (const type of ['pointermove', 'pointerdown', 'pointerup'])
        document.addEventListener(type, (e) => {
            window.__pointerSeen = { x: e.clientX, y: e.clientY, buttons: e.buttons };
        }, true);
}
const pointerSeenAt = (x, y, buttons) =>
    Math.abs(__pointerSeen.x - x) <= 1.5 && Math.abs(__pointerSeen.y - y) <= 1.5 && __pointerSeen.buttons === buttons;
const byText = (root, selector, text) =>
    root ? [...root.querySelectorAll(selector)].find((e) => e.textContent.trim() === text) ?? null : null;
const node = (id) => document.querySelector(`.react-flow__node[data-id="${CSS.escape(id)}"]`);
const handle = (nodeId, handleId) => {
    const n = node(nodeId);
    return n && n.querySelector(`.react-flow__handle[data-handleid="${CSS.escape(handleId)}"]`);
};
const nodeIds = () => [...document.querySelectorAll('.react-flow__node')].map((n) => n.dataset.id);
const edgeIds = () => [...document.querySelectorAll('.react-flow__edge')].map((e) => e.dataset.id);
// [x, y, zoom] of the canvas's view, and a node's place in canvas units.
const viewport = () => {
    const m = new DOMMatrix(getComputedStyle(document.querySelector('.react-flow__viewport')).transform);
    return [m.e, m.f, m.a];
};
const position = (id) => {
    const m = new DOMMatrix(getComputedStyle(node(id)).transform);
    return [m.e, m.f];
};
const saveButton = () => byText(document, 'button', 'Save Changes');
const canvasRect = () => document.querySelector('.react-flow').getBoundingClientRect();
const editorText = (root) => {
    const lines = root && root.querySelector('.monaco-editor .view-lines');
    return lines ? [...lines.children].map((l) => l.textContent.replace(/\u00a0/g, ' ')).join('\n') : null;
};
)js";

// The helpers go in front of every script rather than being installed once; the guard on
// window.__pointerSeen keeps later calls from adding the pointer listeners again.
std::string with_helpers(std::string_view body)
{
    std::string out(page_helpers);
    out += body;
    return out;
}

// Builds the page test for the recorded pointer state; the helper allows 1.5 CSS pixels either
// way, which absorbs rounding between page and screen coordinates.
std::string seen_at(PagePoint point, int buttons)
{
    return "pointerSeenAt(" + json_compact_text(point.x) + ", " + json_compact_text(point.y) + ", " +
        std::to_string(buttons) + ")";
}

// The `buttons` bit of a pointer event for an X button number.
int buttons_bit(int button)
{
    // X numbers its buttons left 1, middle 2 and right 3, while the DOM buttons mask uses left 1,
    // right 2 and middle 4, so a right press (3) is expected as buttons 2; any other number maps
    // to 0.
    return button == 1 ? 1 : button == 3 ? 2 : button == 2 ? 4 : 0;
}

// The web view draws an open select's list in a window of its own.
bool popup_shown(GtkWindow* main)
{
    // Any visible top-level window other than the main window and tooltips counts as the open
    // list, so another window appearing at that moment would also read as shown.
    GList* toplevels = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* item = toplevels; item; item = item->next)
        if (item->data != main && gtk_widget_get_visible(GTK_WIDGET(item->data)) && !GTK_IS_TOOLTIP(item->data))
            shown = true;
    // Only the list cells are freed; the windows in it belong to GTK.
    g_list_free(toplevels);
    return shown;
}

} // namespace

std::string js_string(std::string_view text)
{
    // The text becomes a JSON string literal, so ids and labels that hold quotes or backslashes
    // stay one string inside the script.
    return json_compact_text(JsonValue(std::string(text)));
}

std::string node_element(const std::string& node_id)
{
    return "node(" + js_string(node_id) + ")";
}

std::string handle_element(const std::string& node_id, const std::string& handle_id)
{
    return "handle(" + js_string(node_id) + ", " + js_string(handle_id) + ")";
}

std::string edge_label(const std::string& edge_id)
{
    // CSS.escape runs in the page, so the selector holds even for edge ids with characters that
    // are special to CSS.
    return "document.querySelector(`[data-testid=\"edge-label-${CSS.escape(" + js_string(edge_id) + ")}\"]`)";
}

std::string button_in(const std::string& root_expression, const std::string& text)
{
    return "byText(" + root_expression + ", 'button', " + js_string(text) + ")";
}

std::string CanvasDriver::js(std::string_view body, const std::map<std::string, std::string>& args)
{
    // Values in args are passed by name; create_flow's script reads `name` and choose's reads
    // `text` from them instead of having them spliced into the code.
    auto result = m_app.eval(with_helpers(body), args);
    // The message carries the body without the helpers, which points to the step that failed.
    if (!result)
        throw std::runtime_error("page script failed: " + result.error() + "\n" + std::string(body));
    return result.value();
}

bool CanvasDriver::js_true(std::string_view expression)
{
    // Boolean() makes the script return exactly true or false, so comparing against the text
    // "true" is enough.
    return js("return Boolean(" + std::string(expression) + ");") == "true";
}

void CanvasDriver::wait(std::string_view expression, std::string_view what)
{
    // A script that fails (an element not there yet) counts as not yet.
    const auto body = with_helpers("return Boolean(" + std::string(expression) + ");");
    // Unlike js(), a failing eval does not throw here; it simply counts as not yet.
    const bool met = m_app.wait_until(
        [&] {
            auto value = m_app.eval(body);
            return value && value.value() == "true";
        },
        wait_timeout);
    if (!met)
        throw std::runtime_error("timed out waiting for " + std::string(what));
}

void CanvasDriver::enlarge_window(int width, int height)
{
    gtk_window_resize(m_app.main_window().gtk_window(), width, height);
    // The resize is only requested; the exact innerWidth and innerHeight test confirms that the
    // page's viewport really took the new size.
    wait("window.innerWidth === " + std::to_string(width) + " && window.innerHeight === " + std::to_string(height),
        "the window to grow");
}

// Waits for the element to be drawn and to keep its place over two frames, so a
// click does not land where it was before the layout settled.
PagePoint CanvasDriver::center_of(std::string_view element_expression)
{
    // A missing element or one with zero width or height gives null, so the poll keeps going; the
    // script uses await for the two animation frames.
    const std::string body = "const find = () => " + std::string(element_expression) + R"js(;
        const box = () => {
            const e = find();
            if (!e) return null;
            const r = e.getBoundingClientRect();
            return r.width > 0 && r.height > 0 ? [r.left + r.width / 2, r.top + r.height / 2] : null;
        };
        const before = box();
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const after = box();
        return before && after && before[0] === after[0] && before[1] === after[1] ? after : null;)js";
    std::optional<PagePoint> found;
    m_app.wait_until(
        [&] {
            auto text = m_app.eval(with_helpers(body));
            // An eval failure becomes an error value, so both failure paths leave found empty and
            // the poll tries again.
            auto point = text ? json_parse_text(text.value()) : Result<JsonValue>(make_error("failed"));
            if (point && point.value().is_array())
                found = PagePoint{point.value()[0].get<double>(), point.value()[1].get<double>()};
            return found.has_value();
        },
        wait_timeout);
    if (!found)
        throw std::runtime_error("no element drawn for " + std::string(element_expression));
    return *found;
}

void CanvasDriver::xdotool(const std::vector<std::string>& args)
{
    // Only the first argument, the xdotool command name, appears in the error.
    if (!m_app.xdotool(args))
        throw std::runtime_error("xdotool failed: " + args.front());
}

void CanvasDriver::click(std::string_view element_expression, int button)
{
    click_at(center_of(element_expression), button);
}

void CanvasDriver::click_at(PagePoint point, int button)
{
    // A click is a separate press and release, and each waits for the page to see it.
    press(point, button);
    release(button);
}

void CanvasDriver::press(PagePoint point, int button)
{
    // --sync makes xdotool wait until the pointer has reached the point before the button goes
    // down.
    auto [x, y] = m_app.screen_point(point.x, point.y);
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    m_pointer = point;
    xdotool({"mousedown", std::to_string(button)});
    // For example, a right press (button 3) must be seen at the point with buttons 2.
    wait(seen_at(point, buttons_bit(button)), "the press to reach the page");
}

void CanvasDriver::move_to(PagePoint point, int steps)
{
    // The pointer moves in straight equal steps from m_pointer: from (0, 0) to (100, 50) in 5
    // steps it goes to (20, 10), (40, 20) and on to (100, 50); i starts at 1, so the start point
    // is not sent again.
    for (int i = 1; i <= steps; ++i) {
        PagePoint step{
            m_pointer.x + (point.x - m_pointer.x) * i / steps, m_pointer.y + (point.y - m_pointer.y) * i / steps};
        auto [x, y] = m_app.screen_point(step.x, step.y);
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    }
    m_pointer = point;
    // Expects the left button to be held, since the check asks for buttons 1.
    wait(seen_at(point, 1), "the pointer's move to reach the page");
}

void CanvasDriver::release(int button)
{
    // The release is checked at m_pointer, the last point that press or move_to set.
    xdotool({"mouseup", std::to_string(button)});
    wait(seen_at(m_pointer, 0), "the release to reach the page");
}

void CanvasDriver::drag(PagePoint from, PagePoint to)
{
    // The left button by default; the order press, move, release gives the canvas one unbroken
    // gesture.
    press(from);
    move_to(to);
    release();
}

void CanvasDriver::create_flow(const std::string& name)
{
    click("document.querySelector('[data-testid=new-flow-name]')");
    if (!m_app.type_text(name))
        throw std::runtime_error("xdotool could not type");
    // Clicking create only after the field holds the whole name keeps late keystrokes from being
    // lost.
    wait("document.querySelector('[data-testid=new-flow-name]').value === " + js_string(name), "the typed flow name");
    click("document.querySelector('[data-testid=create-flow]')");
    wait("document.querySelector('[data-testid=flow-editor] input[aria-label=\"Flow name\"]')?.value === " +
            js_string(name),
        "the new flow's canvas");
    // The id is the part of the row's test id after "flow-row-", taken from the row whose trimmed
    // text equals the name; if two flows share that name, the first row wins.
    auto id = json_parse_text(js(R"js(
        const row = [...document.querySelectorAll('[data-testid^=flow-row-]')]
            .find((r) => r.textContent.trim() === name);
        return row ? row.dataset.testid.slice('flow-row-'.length) : null;)js",
        {{"name", name}}));
    // Reached both when no row matched (null) and when the result could not be parsed.
    if (!id || !id.value().is_string())
        throw std::runtime_error("the new flow is not listed");
    m_flow_id = id.value().get<std::string>();
}

void CanvasDriver::open_flow(const std::string& flow_id)
{
    // The row is found by the same "flow-row-" test id that create_flow reads.
    click("document.querySelector(`[data-testid=\"flow-row-${" + js_string(flow_id) + "}\"]`)");
    m_flow_id = flow_id;
}

PagePoint CanvasDriver::page_point(CanvasPoint point)
{
    // The canvas's corner is read again on every call, so a changed layout is followed; a canvas
    // at (250, 60) maps canvas point (40, 100) to page point (290, 160).
    auto origin = json_parse_text(js("const r = canvasRect(); return [r.left, r.top];")).value();
    return {origin[0].get<double>() + point.x, origin[1].get<double>() + point.y};
}

std::string CanvasDriver::add_node(CanvasPoint point, const std::string& entry_text)
{
    // The id list from before the click is spliced into the later scripts as an array literal, and
    // the new node is the first id that is not in it.
    auto before = js("return nodeIds();");
    // Button 3 is the right button, which opens the add-node menu.
    click_at(page_point(point), 3);
    wait("document.querySelector('[data-testid=add-node-menu]')", "the add-node menu");
    click(button_in("document.querySelector('[data-testid=add-node-menu]')", entry_text));
    wait("nodeIds().some((id) => !" + before + ".includes(id))", "the new node");
    // If more than one node appeared, only the first new one is returned.
    auto id = json_parse_text(js("return nodeIds().find((id) => !" + before + ".includes(id));")).value();
    return id.get<std::string>();
}

std::string CanvasDriver::connect(const std::string& source, const std::string& source_handle,
    const std::string& target, const std::string& target_handle)
{
    auto before = js("return edgeIds();");
    // Both handle centres are found, and settled, before the drag starts.
    drag(center_of(handle_element(source, source_handle)), center_of(handle_element(target, target_handle)));
    wait("edgeIds().some((id) => !" + before + ".includes(id))",
        "an edge from " + source + " " + source_handle + " to " + target + " " + target_handle);
    return json_parse_text(js("return edgeIds().find((id) => !" + before + ".includes(id));"))
        .value()
        .get<std::string>();
}

void CanvasDriver::type_into_editor(std::string_view container_expression, const std::string& text)
{
    std::string container(container_expression);
    // The ?. turns a missing container into not yet; the click after it can use a plain lookup
    // because this wait has already seen it.
    wait(container + "?.querySelector('.monaco-editor .view-lines')", "the editor");
    click(container + ".querySelector('.monaco-editor .view-lines')");
    // Typing waits for the editor's focused class, since keys sent before the editor takes the
    // focus would go elsewhere.
    wait(container + ".querySelector('.monaco-editor.focused')", "the editor's focus");
    if (!m_app.type_text(text))
        throw std::runtime_error("xdotool could not type");
}

void CanvasDriver::choose(std::string_view select_expression, const std::string& option_text)
{
    const std::string select(select_expression);
    // A select may be there before what it offers: the tool node's, until the
    // server list has arrived.
    wait("(s => s && !s.disabled && [...s.options].some((o) => o.textContent === " + js_string(option_text) + "))(" +
            select + ")",
        "the select with " + option_text);
    // from is the current index and to is the wanted one, or -1 when no option has that text.
    auto indexes = json_parse_text(js("const s = " + select + R"js(;
        return [s.selectedIndex, [...s.options].findIndex((o) => o.textContent === text)];)js",
                                       {{"text", option_text}}))
                       .value();
    const int from = indexes[0].get<int>();
    const int to = indexes[1].get<int>();
    if (to < 0)
        throw std::runtime_error("the select has no option " + option_text);
    // A click opens the list; closed again, the select keeps the focus and the
    // arrow keys move its choice one option at a time. The list takes the
    // pointer as it opens, so the page may never see the press: the open list is
    // what tells that the click arrived.
    auto point = center_of(select);
    auto [x, y] = m_app.screen_point(point.x, point.y);
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    GtkWindow* main = m_app.main_window().gtk_window();
    if (!m_app.wait_until([&] { return popup_shown(main); }, wait_timeout))
        throw std::runtime_error("the select's list did not open");
    // Escape closes the list without changing the choice.
    xdotool({"key", "Escape"});
    if (!m_app.wait_until([&] { return !popup_shown(main); }, wait_timeout))
        throw std::runtime_error("the select's list did not close");
    wait("document.activeElement === " + select, "the select's focus");
    // One key per option: going from index 1 to index 4 sends Down three times, and when from
    // equals to, nothing is sent.
    for (int i = from; i != to; i += to > from ? 1 : -1)
        xdotool({"key", to > from ? "Down" : "Up"});
    wait(select + ".selectedIndex === " + std::to_string(to), "the choice of " + option_text);
}

void CanvasDriver::save()
{
    click("saveButton()");
    // The save counts as finished when the button is disabled again; save_enabled reads the same
    // state.
    wait("saveButton().disabled", "the save to finish");
}

bool CanvasDriver::save_enabled()
{
    return js_true("!saveButton().disabled");
}

} // namespace fenmarlo::testing
