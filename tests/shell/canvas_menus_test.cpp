// Right clicks and leaving the canvas in the real window, with real pointer
// input: the web view's own menu shows only on text fields and never offers to
// leave or reload the page; the canvas's add-node menu opens on nodes and their
// fields and stays inside the window; unsaved changes go only when the user
// says so in the window's own dialog.

#include <algorithm>

#include "canvas_fixture.h"

namespace fenmarlo::testing {
namespace {

// The menus that the web view was about to show, as their items' actions.
// Connected after the shell's own handler, this sees only the menus that the
// shell lets through; it keeps them from opening, so nothing takes the pointer.
struct ViewMenus {
    std::vector<std::vector<WebKitContextMenuAction>> shown;

    explicit ViewMenus(WebKitWebView* view) : m_view(view)
    {
        g_signal_connect(view, "context-menu", G_CALLBACK(on_menu), this);
    }
    ~ViewMenus() { g_signal_handlers_disconnect_by_data(m_view, this); }
    ViewMenus(const ViewMenus&) = delete;
    ViewMenus& operator=(const ViewMenus&) = delete;

private:
    static gboolean on_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer self)
    {
        std::vector<WebKitContextMenuAction> actions;
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next)
            actions.push_back(
                webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(item->data)));
        static_cast<ViewMenus*>(self)->shown.push_back(std::move(actions));
        return TRUE;
    }
    WebKitWebView* m_view;
};

bool has_action(const std::vector<WebKitContextMenuAction>& actions, WebKitContextMenuAction action)
{
    return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// Counts the right clicks that reached the page.
void count_right_clicks(CanvasDriver& canvas)
{
    canvas.js(
        "window.__rightClicks = 0; document.addEventListener('contextmenu', () => window.__rightClicks++, true);");
}

const std::string add_node_menu = "document.querySelector('[data-testid=add-node-menu]')";

// The add-node menu and every one of its entries lie inside the window.
bool menu_inside_window(CanvasDriver& canvas)
{
    return canvas.js_true(
        "[" + add_node_menu + ", ..." + add_node_menu + R"js(.querySelectorAll('button')].every((e) => {
        const r = e.getBoundingClientRect();
        return r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
    }))js");
}

TEST_F(CanvasTest, TheViewsOwnMenuShowsOnlyOnTextFieldsAndTheAddNodeMenuEverywhereOnTheCanvas)
{
    canvas.create_flow("Right clicks");
    auto eval = canvas.add_node({47, 93}, "Eval Node");
    canvas.click(button_in(node_element(eval), "Add Input"));
    const std::string input_name = node_element(eval) + "?.querySelector('input[placeholder=\"Input name\"]')";
    canvas.wait(input_name, "the input's name field");
    ViewMenus menus(app.view());
    count_right_clicks(canvas);
    int clicks = 0;
    auto right_click = [&](PagePoint point) {
        canvas.click_at(point, 3);
        canvas.wait("window.__rightClicks === " + std::to_string(++clicks), "the right click to reach the page");
    };

    // Outside the canvas and its text fields: nothing at all.
    right_click(canvas.center_of("byText(document, 'h2', 'Flows')"));
    EXPECT_FALSE(canvas.js_true(add_node_menu));

    // A text field in a node is on the canvas: the add-node menu, where it was
    // clicked.
    auto field = canvas.center_of(input_name);
    right_click(field);
    canvas.wait(add_node_menu, "the add-node menu over the node's field");
    auto menu_at =
        json_parse_text(canvas.js("const r = " + add_node_menu + ".getBoundingClientRect(); return [r.left, r.top];"))
            .value();
    EXPECT_NEAR(menu_at[0].get<double>(), field.x, 2.0);
    EXPECT_NEAR(menu_at[1].get<double>(), field.y, 2.0);

    // Near the window's corner the menu moves in so that all of it shows; the
    // node still goes where the menu was opened.
    auto size = json_parse_text(canvas.js("return [window.innerWidth, window.innerHeight];")).value();
    PagePoint corner{size[0].get<double>() - 6, size[1].get<double>() - 6};
    right_click(corner);
    canvas.wait(add_node_menu + ".getBoundingClientRect().left < " + json_compact_text(corner.x - 100),
        "the menu to move inside the window");
    EXPECT_TRUE(menu_inside_window(canvas));
    auto before = canvas.js("return nodeIds();");
    canvas.click(button_in(add_node_menu, "Collect Node"));
    canvas.wait("nodeIds().length > " + before + ".length", "the node of the last entry");
    auto placed = json_parse_text(canvas.js(R"js(
        const n = [...document.querySelectorAll('.react-flow__node')].at(-1).getBoundingClientRect();
        return [n.left, n.top];)js"))
                      .value();
    EXPECT_NEAR(placed[0].get<double>(), corner.x, 20.0);
    EXPECT_NEAR(placed[1].get<double>(), corner.y, 20.0);

    // A text field outside the canvas keeps the view's menu, without the entries
    // that leave or reload the page. Its menu comes after those of the earlier
    // clicks would have, so it is the only one seen.
    right_click(canvas.center_of("document.querySelector('[data-testid=new-flow-name]')"));
    ASSERT_TRUE(app.wait_until([&] { return !menus.shown.empty(); })) << "no menu on the text field";
    ASSERT_EQ(menus.shown.size(), 1u);
    const auto& actions = menus.shown[0];
    EXPECT_TRUE(has_action(actions, WEBKIT_CONTEXT_MENU_ACTION_PASTE));
    for (auto leaving : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
             WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD})
        EXPECT_FALSE(has_action(actions, leaving)) << leaving;
}

TEST_F(CanvasTest, UnsavedChangesAreDiscardedOnlyWhenTheUserSaysSo)
{
    canvas.create_flow("Second");
    const std::string second = canvas.flow_id();
    canvas.create_flow("First");
    const std::string first = canvas.flow_id();
    auto node = canvas.add_node({47, 93}, "For Node");
    const std::string name_field =
        "document.querySelector('[data-testid=flow-editor] input[aria-label=\"Flow name\"]')";
    const std::string second_row = "document.querySelector(`[data-testid=\"flow-row-${" + js_string(second) + "}\"]`)";

    app.answer_dialogs(GTK_RESPONSE_CANCEL);
    canvas.click(second_row);
    ASSERT_TRUE(app.wait_until([&] { return app.dialogs_seen().size() == 1; })) << "no question";
    EXPECT_EQ(app.dialogs_seen()[0].message, "Discard unsaved changes to First?");
    EXPECT_EQ(app.dialogs_seen()[0].title, "fenmarlo - 0.0.5");
    // Cancel: the flow stays open as it was, its change still unsaved.
    EXPECT_EQ(canvas.js("return " + name_field + ".value;"), R"("First")");
    EXPECT_TRUE(canvas.js_true(node_element(node)));
    EXPECT_TRUE(canvas.save_enabled());

    app.answer_dialogs(GTK_RESPONSE_OK);
    canvas.click(second_row);
    canvas.wait(name_field + ".value === 'Second'", "the other flow");
    EXPECT_EQ(app.dialogs_seen().size(), 2u);
    EXPECT_EQ(app.dialogs_seen()[1].message, "Discard unsaved changes to First?");
    EXPECT_EQ(stored_flow(app, first)["nodes"].size(), 0u);

    // Nothing unsaved: no question.
    canvas.open_flow(first);
    canvas.wait(name_field + ".value === 'First'", "the first flow again");
    EXPECT_FALSE(canvas.js_true(node_element(node)));
    EXPECT_EQ(app.dialogs_seen().size(), 2u);
}

} // namespace
} // namespace fenmarlo::testing
