// A fast run against the real page in the real window: 10,000 single values, each
// announced with the whole run so far (as the engine does), emitted as fast as
// the core can. Reports how many events the page took, how many waiting ones were
// replaced, the longest stall of the main loop and the memory of the whole
// process tree (UI, web and network processes).
//
//   shell_events_bench [values]      (needs Xvfb; bench/shell.sh runs it)

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "harness.h"
#include "process_tree.h"

using namespace fenmarlo;
using namespace fenmarlo::testing;
using Clock = std::chrono::steady_clock;

namespace {

// One recorded edge value of the run event's form, about 250 bytes.
std::string edge_value_text(int index)
{
    return R"({"edge_id":"e-)" + std::to_string(index % 7) + R"(","value":{"index":)" + std::to_string(index) +
        R"(,"text":"value number )" + std::to_string(index) +
        R"("},"timestamp":"2025-01-01T00:00:00.123456+00:00","sequence":)" + std::to_string(index) +
        R"(,"source_node":"node-source","source_handle":"output","target_node":"node-target","target_handle":"input"})";
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int values = argc > 1 ? std::atoi(argv[1]) : 10000;
    ShellHarness app;
    app.wait_for_page();
    // The page's own subscription parses every payload; do the same.
    (void)app.eval(R"js(
        window.__taken = 0;
        window.__lastValues = 0;
        window.__fenmarloDeliver = (name, payload) => {
            const run = JSON.parse(payload);
            window.__taken += 1;
            window.__lastValues = run.edge_values.length;
        };
        return true;)js");
    (void)app.invoke("plugin:event|listen", R"({"event":"run-state-changed"})");

    const auto before = bench::tree_memory(getpid());
    std::atomic<bool> emitting{true};
    std::atomic<long> bytes_emitted{0};
    auto handle = app.handle();
    auto started = Clock::now();
    Clock::time_point emit_done;
    std::thread emitter([&] {
        std::string run =
            R"({"id":"run-1","flow_id":"flow-1","created_at":"2025-01-01T00:00:00+00:00","edge_values":[)";
        for (int i = 0; i < values; ++i) {
            if (i > 0)
                run += ',';
            run += edge_value_text(i);
            std::string payload = run + "]}";
            bytes_emitted += static_cast<long>(payload.size());
            (void)handle->emit_event("run-state-changed", payload, "run-1");
        }
        emit_done = Clock::now();
        emitting = false;
    });

    // The main loop goes on while the core emits: measure its longest stall and
    // the memory of the process tree.
    Clock::duration longest_stall{};
    auto last_tick = Clock::now();
    long peak_pss = bench::total_pss_kib(before);
    auto last_sample = Clock::now();
    bool done = app.wait_until(
        [&] {
            auto now = Clock::now();
            longest_stall = std::max(longest_stall, now - last_tick);
            last_tick = now;
            if (now - last_sample > std::chrono::milliseconds(100)) {
                peak_pss = std::max(peak_pss, bench::total_pss_kib(bench::tree_memory(getpid())));
                last_sample = now;
            }
            if (emitting)
                return false;
            auto taken = app.eval("return window.__lastValues;");
            return taken && taken.value() == std::to_string(values);
        },
        std::chrono::minutes(10));
    emitter.join();
    auto finished = Clock::now();
    auto after = bench::tree_memory(getpid());
    auto stats = app.shell().events().stats();
    auto taken = app.eval("return window.__taken;");

    std::printf("values emitted:           %d (%.1f MB of payload, last one %.2f MB)\n", values, bytes_emitted / 1e6,
        (edge_value_text(values).size() * values) / 1e6);
    std::printf("emitting took:            %.0f ms\n", ms(emit_done - started));
    std::printf("page had the last value:  %s after %.0f ms\n", done ? "yes" : "NO", ms(finished - started));
    std::printf("events taken by the page: %s (shell delivered %llu, replaced %llu)\n",
        taken ? taken.value().c_str() : "?", static_cast<unsigned long long>(stats.delivered),
        static_cast<unsigned long long>(stats.replaced));
    std::printf("longest main-loop stall:  %.0f ms\n", ms(longest_stall));
    auto print_tree = [](const char* when, const std::vector<bench::ProcessMemory>& tree) {
        std::printf("%s\n", when);
        for (const auto& process : tree)
            std::printf("  %-20s pid %-7d PSS %6.0f MB  RSS %6.0f MB  peak RSS %6.0f MB\n", process.name.c_str(),
                process.pid, process.pss_kib / 1024.0, process.rss_kib / 1024.0, process.hwm_kib / 1024.0);
    };
    print_tree("before:", before);
    print_tree("after:", after);
    std::printf("process tree PSS:         %.0f MB before, %.0f MB peak, %.0f MB after\n",
        bench::total_pss_kib(before) / 1024.0, peak_pss / 1024.0, bench::total_pss_kib(after) / 1024.0);
    return done ? 0 : 1;
}
