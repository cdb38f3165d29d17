// The cost of a run whose events grow with every value: trigger -> entry (N items)
// -> forNode -> outputNode -> collectNode -> displayNode; and the same split
// through an evalNode (x * 2), for the time per script evaluation within a run,
// beside its floor: the run with an outputNode in the evalNode's place, and the
// same scripts evaluated one after another in one reused context. Every value from the
// outputNode to the collectNode emits the whole run, so the payloads add up to the
// square of N; producing each one costs only the appended value. The payload
// cases compare one event's payload made by appending with one written afresh
// from the run (Run::to_json_text), at a given run length.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "app/app_handle.h"
#include "base/console.h"
#include "engine/flow_executor.h"
#include "engine/script_nodes.h"
#include "store/records.h"
#include "engine/run_event_text.h"

#include <quickjs.h>

using namespace fenmarlo;

namespace {

class MemoryKvStore : public KvStore {
public:
    std::optional<JsonValue> get(std::string_view key) const override
    {
        std::lock_guard lock(m_mutex);
        auto found = m_values.find(key);
        if (found == m_values.end())
            return std::nullopt;
        return found->second;
    }
    void set(std::string_view key, JsonValue value) override
    {
        std::lock_guard lock(m_mutex);
        m_values.insert_or_assign(std::string(key), std::move(value));
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, JsonValue, std::less<>> m_values;
};

// Counts what the page would receive.
class BenchApp : public AppHandle {
public:
    std::shared_ptr<MemoryKvStore> store = std::make_shared<MemoryKvStore>();
    std::uint64_t events = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t last_payload_bytes = 0;

    Result<KvStoreOpened> kv_store_open(std::string_view) override { return KvStoreOpened{.store = store}; }
    Result<void> emit_event(std::string_view, EventPayload payload, std::string_view) override
    {
        ++events;
        payload_bytes += payload.size();
        last_payload_bytes = payload.size();
        return {};
    }
    bool ask_ok_cancel(std::string_view, std::string_view) override { return false; }
    void request_exit(int) override {}
    TaskRuntime& runtime() override { std::abort(); }
};

Node bench_node(const char* id, const char* type, JsonValue data = JsonValue::object())
{
    return Node{.id = id, .position = {}, .type = type, .data = std::move(data)};
}

Edge bench_edge(const char* source, const char* target, const char* target_handle = "input")
{
    return Edge{.id = std::string(source) + "-" + target,
        .source = source,
        .source_handle = "output",
        .target = target,
        .target_handle = target_handle};
}

// The flow as "f" with its empty run "r".
FlowStore document_with_run(Flow flow)
{
    FlowStore document = FlowStore::make_default();
    document.flows.emplace("f", std::move(flow));
    document.runs.emplace("r",
        fenmarlo::Run{
            .id = "r", .flow_id = "f", .created_at = "2024-01-01T00:00:00+00:00", .edge_values = {}, .error = {}});
    return document;
}

FlowStore split_collect_document(int items)
{
    JsonValue array = JsonValue::array();
    for (int i = 0; i < items; ++i)
        array.push_back(JsonValue{{"index", i}, {"label", "item " + std::to_string(i)}});
    Flow flow{.name = "bench",
        .nodes = {bench_node("T", "manualTriggerNode"), bench_node("E", "entryNode", {{"initialValue", array}}),
            bench_node("F", "forNode"), bench_node("O", "outputNode"), bench_node("C", "collectNode"),
            bench_node("D", "displayNode")},
        .edges = {bench_edge("T", "E"), bench_edge("E", "F"), bench_edge("F", "O"), bench_edge("O", "C"),
            bench_edge("C", "D")}};
    return document_with_run(std::move(flow));
}

// trigger -> entry (N numbers) -> forNode -> evalNode (x * 2, x on "input-0")
// -> collectNode -> displayNode: one fresh script context per item. The display
// node matters: a collect node without an outgoing edge never records that it
// has sent, so each of its N executions would build the whole array again. With
// `passing` an outputNode stands where the evalNode is: the same run without
// scripts, the engine's own share.
enum class Middle { script, passing };

FlowStore split_eval_collect_document(int items, Middle middle = Middle::script)
{
    JsonValue array = JsonValue::array();
    for (int i = 0; i < items; ++i)
        array.push_back(i);
    JsonValue doubling = {
        {"expression", "x * 2"}, {"inputs", JsonValue::array({{{"name", "x"}, {"type", "take_value"}}})}};
    Node middle_node =
        middle == Middle::script ? bench_node("X", "evalNode", std::move(doubling)) : bench_node("X", "outputNode");
    const char* middle_handle = middle == Middle::script ? "input-0" : "input";
    Flow flow{.name = "bench",
        .nodes = {bench_node("T", "manualTriggerNode"), bench_node("E", "entryNode", {{"initialValue", array}}),
            bench_node("F", "forNode"), std::move(middle_node), bench_node("C", "collectNode"),
            bench_node("D", "displayNode")},
        .edges = {bench_edge("T", "E"), bench_edge("E", "F"), bench_edge("F", "X", middle_handle), bench_edge("X", "C"),
            bench_edge("C", "D")}};
    return document_with_run(std::move(flow));
}

// Runs the document's flow from "T" once per iteration on a fresh app, with the
// progress lines dropped; sets the counters "values" and "events" and gives the
// last app (none when a run failed).
std::shared_ptr<BenchApp> measure_runs(benchmark::State& state, const FlowStore& document)
{
    ConsoleCapture quiet([](ConsoleStream, std::string_view) {});
    std::uint64_t values = 0;
    std::shared_ptr<BenchApp> last;
    for (auto _ : state) {
        state.PauseTiming();
        auto app = std::make_shared<BenchApp>();
        app->store->set("flow-store", document.to_json_value());
        state.ResumeTiming();

        asio::io_context context;
        Result<void> outcome = make_error("did not finish");
        asio::co_spawn(context, execute_flow(app, "f", "r", "T"),
            [&](std::exception_ptr, Result<void> result) { outcome = std::move(result); });
        context.run();

        state.PauseTiming();
        if (!outcome.ok()) {
            state.SkipWithError(outcome.error().c_str());
            return nullptr;
        }
        auto stored =
            fenmarlo::Run::from_json_value(std::move(*app->store->get("flow-store")->find("runs")->find("r")));
        values = stored->edge_values.size();
        last = app;
        state.ResumeTiming();
    }
    state.counters["values"] = static_cast<double>(values);
    if (last)
        state.counters["events"] = static_cast<double>(last->events);
    return last;
}

void BM_SplitCollectRun(benchmark::State& state)
{
    auto last = measure_runs(state, split_collect_document(static_cast<int>(state.range(0))));
    if (!last)
        return;
    state.counters["event_bytes"] = static_cast<double>(last->payload_bytes);
    state.counters["last_event_bytes"] = static_cast<double>(last->last_payload_bytes);
    // Wall time of one whole run divided by its recorded values.
    state.counters["per_value"] = benchmark::Counter(state.counters["values"] * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

EdgeValue bench_value(std::uint64_t sequence)
{
    return EdgeValue{.edge_id = "O-C",
        .value = JsonValue{{"index", sequence}, {"label", "item " + std::to_string(sequence)}},
        .timestamp = "2024-01-01T00:00:00.123456789+00:00",
        .sequence = sequence,
        .source_node = "O",
        .source_handle = "output",
        .target_node = "C",
        .target_handle = "input"};
}

// Wall time of the whole run divided by its N script evaluations (the split,
// the collection and the events included).
void BM_SplitEvalCollectRun(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    if (!measure_runs(state, split_eval_collect_document(items)))
        return;
    state.counters["per_evaluation"] =
        benchmark::Counter(static_cast<double>(items) * static_cast<double>(state.iterations()),
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same run with an outputNode in the evalNode's place.
void BM_SplitPassCollectRun(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    if (!measure_runs(state, split_eval_collect_document(items, Middle::passing)))
        return;
    state.counters["per_item"] =
        benchmark::Counter(static_cast<double>(items) * static_cast<double>(state.iterations()),
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The floor of the run's scripts: the evalNode's N scripts (const x = i; x * 2),
// assembled as the node does, evaluated one after another in one context made
// once, with QuickJS's default allocator, and their results parsed. Not isolated
// from one another, so not what a node may do; what the image approaches.
void BM_SplitScriptsInOneContext(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    const JsonValue inputs = JsonValue::array({{{"name", "x"}, {"type", "take_value"}}});
    JSRuntime* runtime = JS_NewRuntime();
    JSContext* context = JS_NewContext(runtime);
    for (auto _ : state) {
        for (int i = 0; i < items; ++i) {
            const std::string script =
                assemble_script(ScriptKind::eval, script_constant_lines(inputs, {{"input-0", i}}).value(), "x * 2");
            JSValue completion = JS_Eval(context, script.c_str(), script.size(), "script.js", JS_EVAL_TYPE_GLOBAL);
            std::size_t length = 0;
            const char* text = JS_IsString(completion) ? JS_ToCStringLen(context, &length, completion) : nullptr;
            if (!text) {
                state.SkipWithError("the script failed");
                break;
            }
            auto output = json_parse_text(std::string_view(text, length));
            benchmark::DoNotOptimize(output);
            JS_FreeCString(context, text);
            JS_FreeValue(context, completion);
        }
    }
    JS_FreeContext(context);
    JS_FreeRuntime(runtime);
    state.counters["per_evaluation"] =
        benchmark::Counter(static_cast<double>(items) * static_cast<double>(state.iterations()),
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

fenmarlo::Run run_of_length(std::int64_t length)
{
    fenmarlo::Run run{
        .id = "r", .flow_id = "f", .created_at = "2024-01-01T00:00:00+00:00", .edge_values = {}, .error = {}};
    for (std::int64_t i = 0; i < length; ++i)
        run.edge_values.push_back(bench_value(static_cast<std::uint64_t>(i)));
    return run;
}

// One event's payload after one more value, by appending to the text kept so far
// and taking a snapshot of it (which is read only when the event is delivered).
void BM_EventPayloadAppended(benchmark::State& state)
{
    fenmarlo::Run run = run_of_length(state.range(0));
    RunEventText text(run);
    EdgeValue next = bench_value(0);
    for (auto _ : state) {
        text.append(next);
        EventPayload payload = text.snapshot();
        benchmark::DoNotOptimize(payload);
    }
    state.counters["payload_bytes"] = static_cast<double>(text.snapshot().size());
}

// The same payload written afresh from the whole run.
void BM_EventPayloadRewritten(benchmark::State& state)
{
    fenmarlo::Run run = run_of_length(state.range(0));
    for (auto _ : state) {
        std::string text = run.to_json_text();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["payload_bytes"] = static_cast<double>(run.to_json_text().size());
}

} // namespace

BENCHMARK(BM_SplitCollectRun)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitEvalCollectRun)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitPassCollectRun)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SplitScriptsInOneContext)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Bounded: the text keeps what each iteration appended.
BENCHMARK(BM_EventPayloadAppended)->Arg(2000)->Arg(20000)->Unit(benchmark::kNanosecond)->Iterations(100000);
BENCHMARK(BM_EventPayloadRewritten)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
