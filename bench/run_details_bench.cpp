// The Run Details of large runs in the real window, side by side in one sitting
// with a run of 10 values, and the canvas's popup of an edge's 10,000 values.
//
// The runs are recorded by the program's own core, without a window, from the
// split flow (Trigger -> Evaluate -> For -> Evaluate (x * 2), then Display, or
// Collect -> Display): 4 items to Display (10 values), the split of 10,000 items
// that is collected (20,003 values, one of them the collected array of 10,000
// numbers), and a split of 49,999 items that is collected (100,001 values, one
// of them an array of 49,999 numbers).
//
// First, in a window whose store holds the collected split of 10,000 items and
// its flow: a click on the "data" button of the edge that carried the 10,000
// items, timed in the page up to the first frame that shows the popup with all
// its values.
//
// Then, in a window whose store holds the three runs and one empty flow (which
// the page opens at start): for each run in turn, a real click on its row in
// "Runs" from the empty flow's canvas, timed in the page up to the first frame
// that shows the run's creation line and its first card, with the longest gap
// between two frames meanwhile. After the rounds, the largest run is scrolled
// end to end (a jump of a two-hundredth of its height per frame) and the
// longest frame gap is reported; the web process's memory is read with the
// empty flow shown, then with the largest run shown, beside the size of its
// get_run answer.
//
//   run_details_bench [rounds]      (default 3; needs Xvfb; bench/shell.sh runs it)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "base/task_runtime.h"
#include "canvas_driver.h"
#include "harness.h"
#include "headless/headless_app.h"
#include "process_tree.h"
#include "split_flow.h"
#include "temp_dir.h"

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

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

// The run of the split flow as the core records it.
JsonValue recorded_run(const SplitFlow& flow)
{
    TempDir data;
    write_file(data / "store.json", split_flow_store_file(flow));
    auto app = HeadlessApp::create({.data_dir = data.path()});
    if (!call_command(app, "create_run_from_node", {{"nodeId", "trigger"}}))
        throw std::runtime_error("the run did not start");
    app->runtime().wait_idle();
    auto run = call_command(app, "get_latest_run", {{"flowId", split_flow_id}});
    if (!run)
        throw std::runtime_error(run.error());
    return json_parse_text(run.value()).value();
}

// The newest: a web process of a window closed before may still be ending.
const bench::ProcessMemory* web_process(const std::vector<bench::ProcessMemory>& tree)
{
    const bench::ProcessMemory* found = nullptr;
    for (const auto& process : tree)
        if (process.name.rfind("WebKitWebProces", 0) == 0 && (!found || process.pid > found->pid))
            found = &process;
    return found;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string figures(const std::vector<double>& values)
{
    std::string text;
    for (double value : values)
        text += (text.empty() ? "" : ", ") + std::to_string(static_cast<long>(value));
    return text;
}

// In scope of the page scripts below: a watch that starts with the next click
// on `target` and ends with the first frame at which `shown()` holds; its
// figures in window.__watch.
constexpr const char* frame_watch = R"js(
    const watchClick = (target, shown) => {
        window.__watch = { clickedAt: 0, shownAt: 0, longestFrameGap: 0 };
        target.addEventListener('click', () => {
            const watch = window.__watch;
            watch.clickedAt = performance.now();
            let last = watch.clickedAt;
            const frame = (now) => {
                watch.longestFrameGap = Math.max(watch.longestFrameGap, now - last);
                last = now;
                if (shown()) { watch.shownAt = performance.now(); return; }
                requestAnimationFrame(frame);
            };
            requestAnimationFrame(frame);
        }, { capture: true, once: true });
    };
)js";

struct Watched {
    double shown_ms;
    double longest_frame_gap_ms;
};

// A page that takes longer than this is reported as such; what comes after it
// in the sitting is not measured.
constexpr auto longest_wait = std::chrono::minutes(10);

Watched watched(ShellHarness& app)
{
    if (!app.wait_until(
            [&] {
                auto at = app.eval("return window.__watch.shownAt;", {}, std::chrono::minutes(1));
                return at && at.value() != "0";
            },
            longest_wait))
        throw std::runtime_error("not shown within 10 minutes");
    auto watch = json_parse_text(app.eval("return window.__watch;").value()).value();
    return {watch["shownAt"].get<double>() - watch["clickedAt"].get<double>(), watch["longestFrameGap"].get<double>()};
}

struct ShownRun {
    ShownRun(std::string shown_label, JsonValue recorded)
        : label(std::move(shown_label))
        , id(recorded["id"].get<std::string>())
        , run(std::move(recorded))
    {
    }
    std::string label;
    std::string id;
    JsonValue run;
    std::vector<double> shown_ms{};
    std::vector<double> gaps_ms{};
};

constexpr const char* empty_flow_id = "0b9e35a5-4d0c-4d87-9a4c-6f4a2e0c7d10";

void open_empty_flow(ShellHarness& app, CanvasDriver& canvas)
{
    canvas.click("document.querySelector('[data-testid=flow-row-" + std::string(empty_flow_id) + "]')");
    canvas.wait("document.querySelector('[data-testid=flow-editor][data-view-ready]')", "the empty flow");
    app.pump_for(std::chrono::milliseconds(500));
}

Watched show_run(ShellHarness& app, CanvasDriver& canvas, const ShownRun& shown)
{
    const std::string row = "document.querySelector('[data-testid=run-row-" + shown.id + "]')";
    canvas.js(std::string(frame_watch) + R"js(
        const line = 'Created at: ' + new Date(createdAt).toLocaleString();
        watchClick()js" + row + R"js(, () => {
            const scroller = document.querySelector('[data-testid=run-details-scroll]');
            const card = document.querySelector('[data-testid=edge-value-card]');
            if (!scroller || !card) return false;
            const created = [...scroller.querySelectorAll('p')].some((p) => p.textContent === line);
            const s = scroller.getBoundingClientRect();
            const c = card.getBoundingClientRect();
            return created && c.height > 0 && c.top < s.bottom && c.bottom > s.top;
        });)js",
        {{"createdAt", shown.run["created_at"].get<std::string>()}});
    canvas.click(row);
    return watched(app);
}

// Where the time goes before anything is drawn: the answer's way from the core
// into the page (through the bridge, in parts), then reading it.
void answer_breakdown(ShellHarness& app, const ShownRun& shown)
{
    auto figures = app.eval(R"js(
        const t0 = performance.now();
        const text = await window.__FENMARLO__.invoke('get_run', JSON.stringify({ runId }));
        const t1 = performance.now();
        const run = JSON.parse(text);
        const t2 = performance.now();
        [...run.edge_values].sort((a, b) => a.sequence - b.sequence);
        const t3 = performance.now();
        return [t1 - t0, t2 - t1, t3 - t2, text.length];)js",
        {{"runId", shown.id}}, longest_wait);
    if (!figures)
        throw std::runtime_error(figures.error());
    auto value = json_parse_text(figures.value()).value();
    std::printf("  %-44s answer %.1f MB: to the page %.0f ms, JSON.parse %.0f ms, sorted %.0f ms\n",
        shown.label.c_str(), value[3].get<double>() / 1048576.0, value[0].get<double>(), value[1].get<double>(),
        value[2].get<double>());
}

// From the top to the bottom of the shown run's values in 200 jumps, one per
// frame; each jump lands on cards that were not built before it.
Watched scroll_end_to_end(ShellHarness& app)
{
    auto figures = app.eval(R"js(
        const scroller = document.querySelector('[data-testid=run-details-scroll]');
        scroller.scrollTop = 0;
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const started = performance.now();
        let last = started;
        let longest = 0;
        // Cards measured on the way make the list longer than its guess: the
        // last jumps go to the end as it then is, until it is reached.
        let frames = 0;
        for (let i = 1; i <= 200 || (i <= 240 && scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1); ++i) {
            scroller.scrollTop = (scroller.scrollHeight - scroller.clientHeight) * Math.min(i, 200) / 200;
            const now = await new Promise((resolve) => requestAnimationFrame(resolve));
            longest = Math.max(longest, now - last);
            last = now;
            frames = i;
        }
        // The last cards are drawn at the bottom.
        const cards = [...document.querySelectorAll('[data-testid=edge-value-card]')];
        const atEnd = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1;
        const heights = cards.map((c) => c.parentElement.offsetHeight);
        return { took: performance.now() - started, longest, atEnd, cards: cards.length, frames, heights };)js",
        {}, longest_wait);
    if (!figures)
        throw std::runtime_error(figures.error());
    auto value = json_parse_text(figures.value()).value();
    std::printf("  scrolled to the end: %s, %ld cards built at the end (heights %s), %.0f ms for %ld frames\n",
        value["atEnd"].get<bool>() ? "yes" : "NO", static_cast<long>(value["cards"].get<double>()),
        json_compact_text(value["heights"]).c_str(), value["took"].get<double>(),
        static_cast<long>(value["frames"].get<double>()));
    return {value["took"].get<double>(), value["longest"].get<double>()};
}

// Processor time the process has used so far, user and system.
double cpu_ms(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Fields 3 to 13, then utime and stime.
    for (int i = 3; i <= 13; ++i)
        rest >> field;
    double utime = 0;
    double stime = 0;
    rest >> utime >> stime;
    return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double mb(long kib)
{
    return kib / 1024.0;
}

void run_details(std::vector<ShownRun>& runs, int rounds)
{
    JsonValue store_runs = JsonValue::object();
    for (auto& shown : runs)
        store_runs[shown.id] = shown.run;
    JsonValue empty = {{"name", "Empty"}, {"nodes", JsonValue::array()}, {"edges", JsonValue::array()}};
    JsonValue store = {{"flow-store",
        {{"app_version", "0.0.5"}, {"flows", {{empty_flow_id, empty}}}, {"runs", store_runs},
            {"servers", JsonValue::object()}}}};
    TempDir data;
    write_file(data / "store.json", json_pretty_text(store));

    ShellHarness app(real_core(data.path()));
    app.wait_for_page();
    CanvasDriver canvas(app);
    canvas.enlarge_window();
    canvas.wait("document.querySelector('[data-testid=flow-editor][data-view-ready]') && "
                "document.querySelectorAll('[data-testid^=run-row-]').length === 3",
        "the empty flow and the runs");
    // The script engine collects garbage on timers of its own: a look once the
    // page has been still for a while, here and below.
    app.pump_for(std::chrono::seconds(20));
    const auto empty_page = bench::tree_memory(getpid());

    std::printf("Run Details, the answer of get_run alone:\n");
    for (const auto& shown : runs)
        answer_breakdown(app, shown);
    app.pump_for(std::chrono::seconds(5));
    auto dates = app.eval(R"js(
        const text = '2026-12-17T10:11:12.123456+00:00';
        const t0 = performance.now();
        for (let i = 0; i < 1000; ++i) new Date(text).toLocaleString();
        const t1 = performance.now();
        const format = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'numeric', day: 'numeric',
            hour: 'numeric', minute: 'numeric', second: 'numeric' });
        for (let i = 0; i < 1000; ++i) format.format(new Date(text));
        return [t1 - t0, performance.now() - t1, new Date(text).toLocaleString() === format.format(new Date(text))];)js");
    if (dates) {
        auto value = json_parse_text(dates.value()).value();
        std::printf("  1,000 times as local date and time: %.0f ms by toLocaleString, %.1f ms by one formatter (%s)\n",
            value[0].get<double>(), value[1].get<double>(), value[2].get<bool>() ? "the same text" : "ANOTHER TEXT");
    }
    std::printf("Run Details, click on the run's row to its first card shown (%d rounds, in turn):\n", rounds);
    for (int round = 0; round < rounds; ++round) {
        for (auto& shown : runs) {
            open_empty_flow(app, canvas);
            auto took = show_run(app, canvas, shown);
            std::printf("  round %d, %-44s %6.0f ms, longest frame gap %.0f ms\n", round + 1, shown.label.c_str(),
                took.shown_ms, took.longest_frame_gap_ms);
            shown.shown_ms.push_back(took.shown_ms);
            shown.gaps_ms.push_back(took.longest_frame_gap_ms);
        }
    }

    for (const auto& shown : runs)
        std::printf("  %-44s median %6.0f ms (%s), longest frame gap %s ms\n", shown.label.c_str(),
            median(shown.shown_ms), figures(shown.shown_ms).c_str(), figures(shown.gaps_ms).c_str());
    const double small = median(runs[0].shown_ms);
    std::printf("  targets: %s within 2 x %.0f + 500 = %.0f ms: %s; %s within 3000 ms: %s\n", runs[1].label.c_str(),
        small, 2 * small + 500, median(runs[1].shown_ms) <= 2 * small + 500 ? "met" : "NOT MET",
        runs[2].label.c_str(), median(runs[2].shown_ms) <= 3000 ? "met" : "NOT MET");

    // The largest run is the one shown last.
    // The answer has the run's members in another order, the same text else.
    const double reply_mb = json_compact_text(runs[2].run).size() / 1048576.0;
    app.pump_for(std::chrono::seconds(20));
    const auto shown_page = bench::tree_memory(getpid());
    const auto* before = web_process(empty_page);
    const auto* after = web_process(shown_page);
    if (before && after) {
        const double target = 2 * reply_mb + mb(before->pss_kib);
        std::printf("  web process: %.0f MB PSS with the empty flow, %.0f MB PSS (%.0f MB RSS, peak RSS %.0f MB) "
                    "with %s shown, its get_run answer %.1f MB; target 2 x %.1f + %.0f = %.0f MB: %s\n",
            mb(before->pss_kib), mb(after->pss_kib), mb(after->rss_kib), mb(after->hwm_kib), runs[2].label.c_str(),
            reply_mb, reply_mb, mb(before->pss_kib), target, mb(after->pss_kib) <= target ? "met" : "NOT MET");
    }

    const auto* web = web_process(bench::tree_memory(getpid()));
    const int web_pid = web ? web->pid : 0;
    const double cpu_before = web_pid ? cpu_ms(web_pid) : 0;
    auto scrolled = scroll_end_to_end(app);
    if (web_pid)
        std::printf("  the web process's processor time while scrolling: %.0f ms\n", cpu_ms(web_pid) - cpu_before);
    std::printf("  longest frame gap while scrolling %s end to end: %.0f ms (target 200 ms: %s)\n",
        runs[2].label.c_str(), scrolled.longest_frame_gap_ms, scrolled.longest_frame_gap_ms <= 200 ? "met" : "NOT MET");

    // What of it is the run's: the empty flow again.
    open_empty_flow(app, canvas);
    app.pump_for(std::chrono::seconds(20));
    if (const auto* left = web_process(bench::tree_memory(getpid())))
        std::printf("  web process with the empty flow again: %.0f MB PSS\n", mb(left->pss_kib));
}

void edge_popup(const JsonValue& run, int rounds)
{
    auto store = json_parse_text(split_flow_store_file({.items = 10000, .end = SplitFlowEnd::collect})).value();
    store["flow-store"]["runs"][run["id"].get<std::string>()] = run;
    TempDir data;
    write_file(data / "store.json", json_pretty_text(store));
    ShellHarness app(real_core(data.path()));
    app.wait_for_page();
    CanvasDriver canvas(app);
    canvas.enlarge_window();
    const std::string button = button_in(edge_label("split-double"), "data");
    canvas.wait("document.querySelector('[data-testid=flow-editor][data-view-ready]') && " + button +
            "?.title === '10000 values'",
        "the run's values on the canvas");
    app.pump_for(std::chrono::seconds(5));

    std::vector<double> shown_ms;
    std::vector<double> gaps_ms;
    for (int round = 0; round < rounds; ++round) {
        canvas.js(std::string(frame_watch) + "watchClick(" + button + R"js(, () =>
            document.querySelectorAll('[data-testid=edge-values-popup] textarea').length === 10000);)js");
        canvas.click(button);
        auto took = watched(app);
        shown_ms.push_back(took.shown_ms);
        gaps_ms.push_back(took.longest_frame_gap_ms);
        canvas.click(button);
        canvas.wait("!document.querySelector('[data-testid=edge-values-popup]')", "the popup to close");
        app.pump_for(std::chrono::milliseconds(500));
    }
    std::printf("Edge values popup of 10,000 values, click on \"data\" to the popup shown (%d times):\n", rounds);
    std::printf("  median %.0f ms (%s), longest frame gap %s ms\n", median(shown_ms), figures(shown_ms).c_str(),
        figures(gaps_ms).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    // Each figure as soon as it is there, also when a later one never comes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    try {
        std::vector<ShownRun> runs = {
            {"10 values (4 items to Display)", recorded_run({.items = 4, .end = SplitFlowEnd::display})},
            {"20,003 values (10,000 items, collected)", recorded_run({.items = 10000, .end = SplitFlowEnd::collect})},
            {"100,001 values (49,999 items, collected)", recorded_run({.items = 49999, .end = SplitFlowEnd::collect})},
        };
        std::printf("runs recorded: %zu, %zu and %zu values\n", runs[0].run["edge_values"].size(),
            runs[1].run["edge_values"].size(), runs[2].run["edge_values"].size());
        edge_popup(runs[1].run, rounds);
        run_details(runs, rounds);
    } catch (const std::exception& e) {
        std::printf("stopped: %s\n", e.what());
        return 1;
    }
    return 0;
}
