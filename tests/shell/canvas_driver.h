#pragma once

// Drives the flow canvas of the real page as a user does, over a ShellHarness:
// finds elements by their test ids, texts and the canvas library's own
// attributes, and clicks, drags and types at their screen positions through the
// X server. Reads what the user sees back from the page. Every step waits for
// its outcome with a generous time-out and throws when it does not come, so a
// test reads as the list of steps a user takes.
//
//   CanvasDriver canvas(app);
//   canvas.enlarge_window();
//   canvas.create_flow("Mine");
//   auto trigger = canvas.add_node({40, 100}, "Manual Trigger Node");
//   canvas.connect(trigger, "output", eval, "input");

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace fenmarlo::testing {

// A point in CSS pixels, relative to the top-left corner of the canvas.
struct CanvasPoint {
    double x;
    double y;
};

// A point in CSS pixels of the page's viewport.
struct PagePoint {
    double x;
    double y;
};

class CanvasDriver {
public:
    explicit CanvasDriver(ShellHarness& app) : m_app(app) {}

    ShellHarness& app() { return m_app; }

    // The window is 800 by 600 at start; the canvas tests want room for three
    // nodes side by side.
    void enlarge_window(int width = 1260, int height = 1000);

    // Runs `body` with the page helpers of the driver in scope (see the .cpp).
    std::string js(std::string_view body, const std::map<std::string, std::string>& args = {});
    bool js_true(std::string_view expression);
    // Until the expression (with the helpers in scope) is truthy; throws otherwise.
    void wait(std::string_view expression, std::string_view what);

    // The centre of the element that the expression gives, once it is drawn.
    PagePoint center_of(std::string_view element_expression);

    // Real input through the X server. Each step waits until the page has seen
    // it, so that no step overtakes the input of the one before on a slow
    // machine (the window may take its time to hand the pointer to the page).
    void click(std::string_view element_expression, int button = 1);
    void click_at(PagePoint point, int button = 1);
    void press(PagePoint point, int button = 1);
    // With the button held, in `steps` moves.
    void move_to(PagePoint point, int steps = 5);
    void release(int button = 1);
    void drag(PagePoint from, PagePoint to);

    // Through the side panel: the new flow is selected and its canvas shown.
    void create_flow(const std::string& name);
    // Clicks the flow's row in the side panel and waits for its canvas.
    void open_flow(const std::string& flow_id);

    PagePoint page_point(CanvasPoint point);
    // Right click at the point, choose the menu entry; the new node's id.
    std::string add_node(CanvasPoint point, const std::string& entry_text);
    // Drags from a source handle to a target handle; waits for the new edge.
    std::string connect(const std::string& source, const std::string& source_handle, const std::string& target,
        const std::string& target_handle);
    // Clicks into the editor inside the element and types the text with real keys.
    void type_into_editor(std::string_view container_expression, const std::string& text);

    // Chooses the option of a select with real input: a click to focus it, then
    // the arrow keys.
    void choose(std::string_view select_expression, const std::string& option_text);

    void save();
    bool save_enabled();

    const std::string& flow_id() const { return m_flow_id; }

private:
    void xdotool(const std::vector<std::string>& args);

    ShellHarness& m_app;
    PagePoint m_pointer{};
    std::string m_flow_id;
};

// Page expressions for the elements the tests use.
std::string node_element(const std::string& node_id);
std::string handle_element(const std::string& node_id, const std::string& handle_id);
std::string edge_label(const std::string& edge_id);
std::string button_in(const std::string& root_expression, const std::string& text);
std::string js_string(std::string_view text);

} // namespace fenmarlo::testing
