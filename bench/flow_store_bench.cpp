// The page's commands on a large store: 500 flows of 50 nodes and 49 edges each,
// and 2,000 runs of 50 edge values each. Every command reads (and a changing one
// writes) the whole document, so their cost grows with it. Each iteration is one
// call through dispatch_command, answered on the task runtime, as the page makes
// it. Counters: the document's size in the store file (pretty text) and the
// answer's size.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <stdexcept>

#include "command_call.h"
#include "headless/headless_app.h"
#include "commands/command_dispatcher.h"
#include "store/records.h"
#include "temp_dir.h"

using namespace fenmarlo;
using fenmarlo::bench::call;

namespace {

constexpr int flow_count = 500;
constexpr int nodes_per_flow = 50;
constexpr int run_count = 2000;
constexpr int values_per_run = 50;

Flow make_flow(int f)
{
    Flow flow{.name = "Flow " + std::to_string(f), .nodes = {}, .edges = {}};
    for (int n = 0; n < nodes_per_flow; ++n) {
        JsonValue data = {{"expression", "return input * " + std::to_string(n) + ";"},
            {"inputs", JsonValue::array({{{"name", "input"}, {"type", "take_value"}, {"literalValue", ""}}})}};
        flow.nodes.push_back(Node{.id = "node-" + std::to_string(n),
            .position = {.x = 20.0 * n, .y = 40.5 * (n % 7)},
            .type = "evalNode",
            .data = std::move(data)});
        if (n > 0)
            flow.edges.push_back(Edge{.id = "edge-" + std::to_string(n),
                .source = "node-" + std::to_string(n - 1),
                .source_handle = "output",
                .target = "node-" + std::to_string(n),
                .target_handle = "input-0"});
    }
    return flow;
}

Run make_run(int r)
{
    Run run{.id = "run-" + std::to_string(r),
        .flow_id = "flow-" + std::to_string(r % flow_count),
        .created_at = "2024-05-01T12:00:00.123+00:00",
        .edge_values = {},
        .error = {}};
    for (int v = 0; v < values_per_run; ++v)
        run.edge_values.push_back(EdgeValue{.edge_id = "edge-" + std::to_string(v),
            .value = {{"count", v}, {"label", "value " + std::to_string(v)}, {"ratio", v / 3.0}},
            .timestamp = "2024-05-01T12:00:01.456789+00:00",
            .sequence = static_cast<std::uint64_t>(v),
            .source_node = "node-" + std::to_string(v),
            .source_handle = "output",
            .target_node = "node-" + std::to_string(v + 1),
            .target_handle = "input-0"});
    return run;
}

FlowStore make_large_document()
{
    FlowStore document = FlowStore::make_default();
    for (int f = 0; f < flow_count; ++f)
        document.flows.emplace("flow-" + std::to_string(f), make_flow(f));
    for (int r = 0; r < run_count; ++r)
        document.runs.emplace("run-" + std::to_string(r), make_run(r));
    return document;
}

// One application on a store file in a temporary directory, holding the large
// document; built once for all cases.
struct LargeStore {
    LargeStore()
    {
        auto store = app->kv_store_open("store.json").value().store;
        store->set("flow-store", make_large_document().to_json_value());
        if (auto saved = app->flush_stores(); !saved)
            throw std::runtime_error(saved.error());
        document_bytes = std::filesystem::file_size(dir / "store.json");
    }

    testing::TempDir dir;
    std::shared_ptr<HeadlessApp> app = HeadlessApp::create({.data_dir = dir.path()});
    std::size_t document_bytes = 0;
};

LargeStore& large_store()
{
    static LargeStore store;
    return store;
}

void run_command(benchmark::State& state, const std::string& name, const JsonValue& args)
{
    LargeStore& store = large_store();
    std::size_t answer_bytes = 0;
    for (auto _ : state)
        answer_bytes = call(store.app, name, args).size();
    state.counters["document_bytes"] = static_cast<double>(store.document_bytes);
    state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}

void BM_get_flow_store(benchmark::State& state)
{
    run_command(state, "get_flow_store", JsonValue::object());
}

void BM_get_flow(benchmark::State& state)
{
    run_command(state, "get_flow", {{"flowId", "flow-250"}});
}

void BM_update_flow(benchmark::State& state)
{
    JsonValue flow = json_parse_text(make_flow(250).to_json_text()).value();
    run_command(state, "update_flow", {{"flowId", "flow-250"}, {"flow", flow}});
}

} // namespace

BENCHMARK(BM_get_flow_store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_get_flow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_update_flow)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
