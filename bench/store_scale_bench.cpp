// The commands, a run, the start-up and a save on a store of the size a busy user
// reaches: 1,000 flows of 10 nodes and 10,000 runs of 20 edge values, about
// 103 MB of store file. None of them should cost in proportion to the store.
//
// Each command case is one call through dispatch_command, answered on the task
// runtime, as the page makes it. The start-up case starts this program again as
// a fresh process that loads the store as the application does (the store
// initialisation) and reports the time and its resident memory after loading and
// at its peak. The save cases time one save of the whole store and the making of
// its text alone, each on a thread of its own as the store's saves run.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "command_call.h"
#include "base/console.h"
#include "store/flow_store_document.h"
#include "headless/headless_app.h"
#include "commands/command_dispatcher.h"
#include "process_tree.h"
#include "store/records.h"
#include "store/store_init.h"
#include "kvstore/store_text.h"
#include "temp_dir.h"

extern char** environ;

using namespace fenmarlo;
using fenmarlo::bench::call;

namespace {

constexpr int flow_count = 1000;
constexpr int nodes_per_flow = 10;
constexpr int run_count = 10000;
constexpr int values_per_run = 20;
// Last in the order of ids, so finding its node goes through every flow.
const std::string trivial_flow_id = "zz-trivial";

std::string numbered(const char* prefix, int n)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s%05d", prefix, n);
    return text;
}

// A script node's data as the page stores it, with a script of about a kilobyte.
JsonValue script_data(int n)
{
    std::string script = "// step " + std::to_string(n) + "\n";
    while (script.size() < 1100)
        script += "const scaled_" + std::to_string(script.size()) + " = input * scale + " + std::to_string(n) + ";\n";
    script += "input * scale";
    return {{"expression", script},
        {"inputs",
            JsonValue::array({{{"name", "input"}, {"type", "take_value"}, {"literalValue", ""}},
                {{"name", "scale"}, {"type", "json_literal"}, {"literalValue", "2"}}})}};
}

Flow make_flow(const std::string& id)
{
    Flow flow{.name = "Flow " + id, .nodes = {}, .edges = {}};
    for (int n = 0; n < nodes_per_flow; ++n) {
        flow.nodes.push_back(Node{.id = id + "-n" + std::to_string(n),
            .position = {.x = 240.0 * n, .y = 80.5 * (n % 3)},
            .type = n == 0 ? "manualTriggerNode" : "evalNode",
            .data = n == 0 ? JsonValue::object() : script_data(n)});
        if (n > 0)
            flow.edges.push_back(Edge{.id = id + "-e" + std::to_string(n),
                .source = id + "-n" + std::to_string(n - 1),
                .source_handle = "output",
                .target = id + "-n" + std::to_string(n),
                .target_handle = n == 1 ? "input" : "input-0"});
    }
    return flow;
}

Run make_run(int r)
{
    std::string flow_id = numbered("flow-", r % flow_count);
    Run run{.id = numbered("run-", r),
        .flow_id = flow_id,
        .created_at = "2024-05-01T12:00:00.123+00:00",
        .edge_values = {},
        .error = {}};
    for (int v = 0; v < values_per_run; ++v) {
        JsonValue value = {{"count", v}, {"label", "value " + std::to_string(v) + " of run " + std::to_string(r)}};
        run.edge_values.push_back(EdgeValue{.edge_id = flow_id + "-e" + std::to_string(v % nodes_per_flow + 1),
            .value = std::move(value),
            .timestamp = "2024-05-01T12:00:01.456789+00:00",
            .sequence = static_cast<std::uint64_t>(v),
            .source_node = flow_id + "-n" + std::to_string(v % nodes_per_flow),
            .source_handle = "output",
            .target_node = flow_id + "-n" + std::to_string(v % nodes_per_flow + 1),
            .target_handle = "input-0"});
    }
    return run;
}

FlowStore make_large_document()
{
    FlowStore document = FlowStore::make_default();
    for (int f = 0; f < flow_count; ++f)
        document.flows.emplace(numbered("flow-", f), make_flow(numbered("flow-", f)));
    document.flows.emplace(trivial_flow_id,
        Flow{.name = "Trivial",
            .nodes = {Node{.id = "trivial-T", .position = {}, .type = "manualTriggerNode", .data = nullptr},
                Node{.id = "trivial-D", .position = {}, .type = "displayNode", .data = nullptr}},
            .edges = {Edge{.id = "trivial-e",
                .source = "trivial-T",
                .source_handle = "output",
                .target = "trivial-D",
                .target_handle = "input"}}});
    for (int r = 0; r < run_count; ++r)
        document.runs.emplace(numbered("run-", r), make_run(r));
    return document;
}

// The store file, written once per process into a temporary directory.
struct StoreFile {
    StoreFile()
    {
        StoredValues values;
        values.emplace(std::string(store_document_key), StoredDocument::from_flow_store(make_large_document()));
        std::ofstream(dir / "store.json", std::ios::binary) << store_file_text(values);
        bytes = std::filesystem::file_size(dir / "store.json");
    }

    testing::TempDir dir;
    std::uintmax_t bytes = 0;
};

StoreFile& store_file()
{
    static StoreFile file;
    return file;
}

// The application on that file, loaded as at start-up.
struct LoadedStore {
    LoadedStore() : app(HeadlessApp::create({.data_dir = store_file().dir.path()})) { initialize_store(*app); }
    std::shared_ptr<HeadlessApp> app;
};

LoadedStore& loaded_store()
{
    static LoadedStore store;
    return store;
}

void count_sizes(benchmark::State& state, std::size_t answer_bytes)
{
    state.counters["file_bytes"] = static_cast<double>(store_file().bytes);
    state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}

void run_command(benchmark::State& state, const std::string& name, const JsonValue& args)
{
    auto& app = loaded_store().app;
    std::size_t answer_bytes = 0;
    for (auto _ : state)
        answer_bytes = call(app, name, args).size();
    count_sizes(state, answer_bytes);
}

void BM_get_flow(benchmark::State& state)
{
    run_command(state, "get_flow", {{"flowId", "flow-00500"}});
}

void BM_update_flow(benchmark::State& state)
{
    JsonValue flow = json_parse_text(make_flow("flow-00500").to_json_text()).value();
    run_command(state, "update_flow", {{"flowId", "flow-00500"}, {"flow", flow}});
}

void BM_get_flow_store(benchmark::State& state)
{
    run_command(state, "get_flow_store", JsonValue::object());
}

// What get_flow_store is measured against: a copy of its answer, made where the
// answer is made (a task on the runtime) and handed back the same way.
void BM_copy_of_get_flow_store_answer(benchmark::State& state)
{
    auto& app = loaded_store().app;
    const std::string answer = call(app, "get_flow_store", JsonValue::object());
    for (auto _ : state) {
        std::promise<std::string> copied;
        app->runtime().post([&] { copied.set_value(answer); });
        benchmark::DoNotOptimize(copied.get_future().get().data());
    }
    count_sizes(state, answer.size());
}

// The command alone; the run it starts ends before the next call, untimed.
void BM_create_run_from_node(benchmark::State& state)
{
    ConsoleCapture quiet([](ConsoleStream, std::string_view) {});
    auto& app = loaded_store().app;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(call(app, "create_run_from_node", {{"nodeId", "trivial-T"}}));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        app->runtime().wait_idle();
    }
    count_sizes(state, 0);
}

// Trigger -> display: from the call until the completed run is stored.
void BM_trivial_run(benchmark::State& state)
{
    ConsoleCapture quiet([](ConsoleStream, std::string_view) {});
    auto& app = loaded_store().app;
    for (auto _ : state) {
        call(app, "create_run_from_node", {{"nodeId", "trivial-T"}});
        app->runtime().wait_idle();
    }
    count_sizes(state, 0);
}

// One save of the whole store after a change: its text, the write and the sync.
// It runs on a thread of its own, as the store's saves do, so that its text takes
// memory as a save's text does there.
void BM_save(benchmark::State& state)
{
    auto& app = loaded_store().app;
    JsonValue flow = json_parse_text(make_flow("flow-00500").to_json_text()).value();
    for (auto _ : state) {
        call(app, "update_flow", {{"flowId", "flow-00500"}, {"flow", flow}});
        auto start = std::chrono::steady_clock::now();
        Result<void> saved;
        std::thread([&] { saved = app->flush_stores(); }).join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!saved) {
            state.SkipWithError(saved.error().c_str());
            break;
        }
    }
    count_sizes(state, 0);
}

// The save's text alone, made piece by piece from the records' store texts as a
// save makes it (on a thread of its own likewise), without the file.
void BM_save_text(benchmark::State& state)
{
    auto store = loaded_store().app->kv_store_open("store.json").value().store;
    StoredValues values;
    values.emplace(std::string(store_document_key), store->get_value(store_document_key));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::thread([&] {
            bytes = 0;
            auto written = write_store_file_text(values, [&](std::string_view piece) -> Result<void> {
                bytes += piece.size();
                return {};
            });
            benchmark::DoNotOptimize(written.ok());
        }).join();
    }
    count_sizes(state, bytes);
}

// ---- start-up in a fresh process ----

constexpr std::string_view load_option = "--load-store";

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The child: loads the store in `dir` as the application does at start, then
// prints the seconds it took, the processor time of all its threads (what a
// loaded machine stretches the seconds from), and its resident memory now and at
// its peak.
int load_store_and_report(const std::filesystem::path& dir)
{
    auto start = std::chrono::steady_clock::now();
    double cpu_before = cpu_seconds();
    auto app = HeadlessApp::create({.data_dir = dir});
    initialize_store(*app);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds %f cpu_seconds %f rss_kib %ld hwm_kib %ld exit %d\n", seconds, cpu_seconds() - cpu_before,
        bench::status_field("/proc/self/status", "VmRSS"), bench::status_field("/proc/self/status", "VmHWM"),
        app->exit_status().value_or(0));
    return 0;
}

std::map<std::string, double> start_loading_process(const std::filesystem::path& dir)
{
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string option(load_option);
    std::string directory = dir.string();
    char* argv[] = {self.data(), option.data(), directory.data(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    if (spawned != 0)
        throw std::runtime_error("spawn failed");
    int status = 0;
    waitpid(pid, &status, 0);
    std::map<std::string, double> figures;
    std::istringstream words(text);
    std::string name;
    double value = 0;
    while (words >> name >> value)
        figures[name] = value;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures["exit"] != 0 || !figures.contains("seconds"))
        throw std::runtime_error("the loading process failed: " + text);
    return figures;
}

void BM_startup(benchmark::State& state)
{
    const double file_bytes = static_cast<double>(store_file().bytes);
    std::map<std::string, double> figures;
    for (auto _ : state) {
        figures = start_loading_process(store_file().dir.path());
        state.SetIterationTime(figures["seconds"]);
    }
    state.counters["file_bytes"] = file_bytes;
    state.counters["cpu_seconds"] = figures["cpu_seconds"];
    state.counters["rss_bytes"] = figures["rss_kib"] * 1024;
    state.counters["peak_bytes"] = figures["hwm_kib"] * 1024;
    state.counters["rss_per_file"] = figures["rss_kib"] * 1024 / file_bytes;
    state.counters["peak_per_file"] = figures["hwm_kib"] * 1024 / file_bytes;
}

} // namespace

BENCHMARK(BM_startup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_get_flow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_update_flow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_create_run_from_node)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_trivial_run)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_get_flow_store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_copy_of_get_flow_store_answer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_save)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_save_text)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    if (argc == 3 && argv[1] == load_option)
        return load_store_and_report(argv[2]);
    // The store file alone, for looking at the load with other tools.
    if (argc == 3 && argv[1] == std::string_view("--write-store")) {
        std::filesystem::copy_file(store_file().dir / "store.json", std::filesystem::path(argv[2]) / "store.json",
            std::filesystem::copy_options::overwrite_existing);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
