// Split -> script -> collect over N items (10,000 by default), once without a
// window and once shown live on the real canvas, in one process and one build:
// Trigger -> Evaluate (an array of N numbers) -> For -> Evaluate (x * 2) ->
// Collect -> Display. The run records 2N + 3 values and announces N + 3 of them,
// each event with the whole run so far.
//
// Without a window: the program's core on a store file, the run started through
// the command dispatcher, timed until the execution has ended (its run stored),
// three times on a fresh store, median. In the window: the real page with the
// real core, timed in the page from the click on Trigger to the first frame that
// shows the final values (the collected array in the display node, the counts
// on the edges); meanwhile the longest gap between two turns of the window's
// main loop and between two frames of the page.
//
//   live_run_bench [items]      (needs Xvfb; bench/shell.sh runs it)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <vector>

#include "canvas_driver.h"
#include "harness.h"
#include "headless/headless_app.h"
#include "split_flow.h"
#include "base/task_runtime.h"
#include "temp_dir.h"

using namespace fenmarlo;
using namespace fenmarlo::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

Result<std::string> call_command(const AppHandlePtr& app, std::string name, JsonValue args)
{
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    bool handled = dispatch_command(CommandCall{
        .name = std::move(name),
        .args = std::move(args),
        .app = app,
        .reply = [answer](Result<std::string> result) { answer->set_value(std::move(result)); },
    });
    if (!handled)
        return make_error("not dispatched");
    return future.get();
}

// One run without a window, from the command to the stored run; the run's
// number of values through `values`.
Result<double> headless_run(const std::string& store_file, std::size_t& values)
{
    TempDir data;
    write_file(data / "store.json", store_file);
    auto app = HeadlessApp::create({.data_dir = data.path()});
    auto started = Clock::now();
    auto run_id = call_command(app, "create_run_from_node", {{"nodeId", "trigger"}});
    if (!run_id)
        return make_error(run_id.error());
    app->runtime().wait_idle();
    auto finished = Clock::now();
    auto run = call_command(app, "get_latest_run", {{"flowId", split_flow_id}});
    if (!run)
        return make_error(run.error());
    values = json_parse_text(run.value()).value()["edge_values"].size();
    if (auto flushed = app->flush_stores(); !flushed)
        return make_error(flushed.error());
    return ms(finished - started);
}

// The longest time between two turns of the main loop while it is set.
struct LoopWatch {
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    guint source = 0;

    void start()
    {
        last = Clock::now();
        source = g_timeout_add(
            5,
            [](gpointer data) -> gboolean {
                auto* watch = static_cast<LoopWatch*>(data);
                auto now = Clock::now();
                watch->longest = std::max(watch->longest, now - watch->last);
                watch->last = now;
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    void stop() { g_source_remove(source); }
};

} // namespace

int main(int argc, char** argv)
{
    const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::string store_file = split_flow_store_file({.items = items, .end = SplitFlowEnd::collect});
    const std::size_t expected_values = 2 * static_cast<std::size_t>(items) + 3;

    std::vector<double> headless;
    for (int i = 0; i < 3; ++i) {
        std::size_t values = 0;
        auto took = headless_run(store_file, values);
        if (!took || values != expected_values) {
            std::fprintf(stderr, "the run without a window failed: %s\n",
                took ? ("it recorded " + std::to_string(values) + " values").c_str() : took.error().c_str());
            return 1;
        }
        headless.push_back(took.value());
    }
    std::sort(headless.begin(), headless.end());

    SplitFlowWindow window({.items = items, .end = SplitFlowEnd::collect});
    auto& app = window.app;
    auto& canvas = window.canvas;
    // The editors start their language workers after the page is drawn; let
    // them settle so that the run meets the page at rest.
    app.pump_for(std::chrono::seconds(10));

    // The editor of the display node draws only the lines in view: the
    // collected array's first ones.
    canvas.js("const finalText = JSON.stringify(Array.from({ length: Number(items) }, (_, i) => 2 * i), null, 2);\n"
              "const shownText = () => editorText(node('display')?.querySelector('[data-testid=display-value]'));\n" +
            split_flow_watch_script("count('split-double') === `${items} values` && "
                                    "count('double-collect') === `${items} values` && "
                                    "count('collect-display') === '1 values' && shownText()?.length > 4 && "
                                    "finalText.startsWith(shownText())"),
        {{"items", std::to_string(items)}});

    LoopWatch loop;
    loop.start();
    auto clicked = Clock::now();
    canvas.click(button_in(node_element("trigger"), "Trigger"));
    // When the execution ended, as the main loop sees it between its turns.
    std::optional<Clock::time_point> ended;
    bool running = false;
    bool done = app.wait_until(
        [&] {
            auto executions = app.handle()->runtime().running_executions();
            running = running || executions > 0;
            if (running && executions == 0 && !ended)
                ended = Clock::now();
            auto at = app.eval("return window.__bench.shownAt;");
            return at && at.value() != "0";
        },
        std::chrono::minutes(10));
    loop.stop();
    auto figures = json_parse_text(canvas.js("return window.__bench;")).value();
    auto stats = app.shell().events().stats();
    // The run is stored after its last event; the page may show it first.
    app.handle()->runtime().wait_idle();

    const double window_ms = figures["shownAt"].get<double>() - figures["clickedAt"].get<double>();
    const double headless_ms = headless[1];
    std::printf("items split:                      %d (%zu values recorded, %d events emitted)\n", items,
        expected_values, items + 3);
    std::printf("without a window:                 %.0f ms median (%.0f, %.0f, %.0f)\n", headless_ms, headless[0],
        headless[1], headless[2]);
    std::printf("in the window, click to shown:    %s, %.0f ms = %.2f x the run without a window\n",
        done ? "shown" : "NOT SHOWN", window_ms, window_ms / headless_ms);
    if (ended)
        std::printf("  of which the run in the window:  about %.0f ms (the click's way to the page included)\n",
            ms(*ended - clicked));
    std::printf("events taken by the page:         %d (shell delivered %llu, replaced %llu waiting ones)\n",
        figures["events"].get<int>(), static_cast<unsigned long long>(stats.delivered),
        static_cast<unsigned long long>(stats.replaced));
    std::printf("last event to final values shown: %.0f ms\n",
        figures["shownAt"].get<double>() - figures["lastEventAt"].get<double>());
    std::printf("longest main-loop stall:          %.0f ms\n", ms(loop.longest));
    std::printf("page frames during the run:       %d, longest gap between two %.0f ms\n", figures["frames"].get<int>(),
        figures["longestFrameGap"].get<double>());
    return done ? 0 : 1;
}
