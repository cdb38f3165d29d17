// A run of many recorded values shown live on the real canvas, against the real
// core in the real window: Trigger -> Evaluate (an array of N numbers) -> For ->
// Evaluate (x * 2) -> Display. The run records 2N + 2 values (N = 499 gives
// 1,000) and sends N + 2 events, each with the whole run so far. Reports the time
// from the last event reaching the page to the page showing the final values,
// how smoothly the page kept drawing meanwhile, and the web process's memory.
//
//   canvas_run_bench [items]      (needs Xvfb; bench/shell.sh runs it)

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "canvas_driver.h"
#include "harness.h"
#include "process_tree.h"
#include "split_flow.h"
#include "temp_dir.h"

using namespace fenmarlo;
using namespace fenmarlo::testing;
using Clock = std::chrono::steady_clock;

namespace {

const bench::ProcessMemory* web_process(const std::vector<bench::ProcessMemory>& tree)
{
    for (const auto& process : tree)
        if (process.name.rfind("WebKitWebProces", 0) == 0)
            return &process;
    return nullptr;
}

double mb(long kib)
{
    return kib / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
    const int items = argc > 1 ? std::atoi(argv[1]) : 499;
    SplitFlowWindow window({.items = items, .end = SplitFlowEnd::display});
    auto& app = window.app;
    auto& canvas = window.canvas;
    const std::string final_value = std::to_string((items - 1) * 2);
    const std::string many = std::to_string(items) + " values";

    // The editors start their language workers after the page is drawn; let
    // them settle so that the figure before the run is the page at rest.
    app.pump_for(std::chrono::seconds(10));

    // In the page: when each event came, and the first frame that shows the
    // run's final values; the longest gap between two frames meanwhile.
    canvas.js(split_flow_watch_script(
                  "editorText(node('display')?.querySelector('[data-testid=display-value]')) === finalValue && "
                  "count('split-double') === many && count('double-display') === many"),
        {{"finalValue", final_value}, {"many", many}});

    const auto before = bench::tree_memory(getpid());
    auto started = Clock::now();
    canvas.click(button_in(node_element("trigger"), "Trigger"));
    long peak_web_pss = 0;
    auto last_sample = Clock::now() - std::chrono::seconds(1);
    bool done = app.wait_until(
        [&] {
            if (Clock::now() - last_sample > std::chrono::milliseconds(100)) {
                if (auto* web = web_process(bench::tree_memory(getpid())))
                    peak_web_pss = std::max(peak_web_pss, web->pss_kib);
                last_sample = Clock::now();
            }
            auto at = app.eval("return window.__bench.shownAt;");
            return at && at.value() != "0";
        },
        std::chrono::minutes(10));
    auto finished = Clock::now();
    const auto after = bench::tree_memory(getpid());
    auto figures = json_parse_text(canvas.js("return window.__bench;")).value();
    // The script engine collects garbage on its own timers: a look a little later.
    app.pump_for(std::chrono::seconds(10));
    const auto settled = bench::tree_memory(getpid());
    auto stats = app.shell().events().stats();

    std::printf(
        "recorded values:                 %d (%d items split, %d events sent)\n", 2 * items + 2, items, items + 2);
    std::printf("page showed the final values:    %s, %.0f ms after the click on Trigger\n", done ? "yes" : "NO",
        std::chrono::duration<double, std::milli>(finished - started).count());
    std::printf("events taken by the page:        %d (shell delivered %llu, replaced %llu waiting ones)\n",
        figures["events"].get<int>(), static_cast<unsigned long long>(stats.delivered),
        static_cast<unsigned long long>(stats.replaced));
    std::printf("last event to final values shown: %.0f ms\n",
        figures["shownAt"].get<double>() - figures["lastEventAt"].get<double>());
    std::printf("frames drawn during the run:     %d, longest gap between two %.0f ms\n", figures["frames"].get<int>(),
        figures["longestFrameGap"].get<double>());
    if (auto* web = web_process(before))
        std::printf("web process before the run:      PSS %.0f MB, RSS %.0f MB\n", mb(web->pss_kib), mb(web->rss_kib));
    if (auto* web = web_process(after))
        std::printf(
            "web process after the run:       PSS %.0f MB, RSS %.0f MB, peak RSS %.0f MB (peak PSS sampled %.0f MB)\n",
            mb(web->pss_kib), mb(web->rss_kib), mb(web->hwm_kib), mb(peak_web_pss));
    if (auto* web = web_process(settled))
        std::printf("web process 10 s later:          PSS %.0f MB, RSS %.0f MB\n", mb(web->pss_kib), mb(web->rss_kib));
    return done ? 0 : 1;
}
