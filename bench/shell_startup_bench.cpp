// Start-up of the application with its real core and page, in a fresh process:
// the time from the process's start to the page's first paint, and the memory of
// the whole process tree (UI, web and network processes) over the first seconds.
// One start per process; bench/shell.sh runs it several times.
//
//   shell_startup_bench            prints one line of figures

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "process_tree.h"
#include "temp_dir.h"

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

double now_epoch_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The process's start as milliseconds since the epoch (10 ms resolution): its
// start in clock ticks since boot, against the time since boot now.
double process_start_epoch_ms()
{
    std::ifstream stat("/proc/self/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            start_ticks = std::stoull(field);
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    double since_boot_ms = static_cast<double>(boot.tv_sec) * 1000.0 + static_cast<double>(boot.tv_nsec) / 1e6;
    double started_ms = static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    return now_epoch_ms() - (since_boot_ms - started_ms);
}

} // namespace

int main()
{
    const double started = process_start_epoch_ms();
    TempDir data;
    const double before_shell = now_epoch_ms();
    ShellHarness app(real_core(data.path()));
    const double shell_ready = now_epoch_ms();
    app.wait_for_page();
    // The page's first paint as the web view reports it.
    auto paint = app.eval(R"js(
        const paint = () => performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
            ?? performance.getEntriesByType('paint')[0];
        for (let i = 0; i < 200 && !paint(); ++i) await new Promise((r) => setTimeout(r, 10));
        const entry = paint();
        return entry ? performance.timeOrigin + entry.startTime : null;)js");
    double first_paint = paint && paint.value() != "null" ? std::stod(paint.value()) : -1;

    // The peak over the first seconds, while the page settles.
    long peak_pss = 0;
    std::vector<bench::ProcessMemory> at_peak;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        auto tree = bench::tree_memory(getpid());
        if (bench::total_pss_kib(tree) > peak_pss) {
            peak_pss = bench::total_pss_kib(tree);
            at_peak = tree;
        }
        app.pump_for(std::chrono::milliseconds(100));
    }
    long peak_rss_sum = 0;
    for (const auto& process : bench::tree_memory(getpid()))
        peak_rss_sum += process.hwm_kib;

    std::printf("start_to_window_ms=%.0f start_to_first_paint_ms=%.0f peak_tree_pss_mb=%.0f sum_peak_rss_mb=%.0f",
        shell_ready - started, first_paint > 0 ? first_paint - started : -1.0, peak_pss / 1024.0,
        peak_rss_sum / 1024.0);
    for (const auto& process : at_peak)
        std::printf(" %s_pss_mb=%.0f", process.name.c_str(), process.pss_kib / 1024.0);
    std::printf(" main_at_ms=%.0f\n", before_shell - started);
    return first_paint > 0 ? 0 : 1;
}
