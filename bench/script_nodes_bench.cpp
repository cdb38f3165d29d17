// The cost of one script node execution: a fresh runtime and context, the script's
// assembly, its evaluation and the parse of its result; and the parts alone.
//
// Back to back, the evaluations take contexts faster than the helpers make them
// (the counters say how many came made ahead); the MadeAhead cases wait, outside
// the measured time, until a context is ready, so they measure what is left on
// the caller's path when the helpers keep up. Run under `taskset -c 0`, the
// helpers (idle priority) never run beside the benchmark's thread, so every
// context is made and freed by the caller.

#include "engine/js_engine.h"
#include "engine/script_nodes.h"

#include "base/console.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

using namespace fenmarlo;

namespace {

// Every evalNode execution prints a progress line; while measuring, it is dropped
// so that the terminal's speed is not what is measured.
void drop_line(ConsoleStream, std::string_view) {}

Node eval_node(const char* expression, JsonValue inputs) {
    return Node{.id = "eval-1", .position = {}, .type = "evalNode",
                .data = {{"expression", expression}, {"inputs", std::move(inputs)}}};
}

const JsonValue two_inputs = JsonValue::parse(R"([
    {"name": "item", "type": "take_value"},
    {"name": "factor", "type": "json_literal", "literalValue": "2"}
])");
const HandleValues item_value = {{"input-0", JsonValue::parse(R"({"id": 7, "price": 12.5})")}};

// Where the contexts of the measured calls came from.
class ContextSources {
public:
    explicit ContextSources(benchmark::State& state) : m_state(state), m_before(js_context_counts()) {}
    ~ContextSources() {
        JsContextCounts after = js_context_counts();
        m_state.counters["made_ahead"] = static_cast<double>(after.made_ahead - m_before.made_ahead);
        m_state.counters["made_by_caller"] = static_cast<double>(after.made_by_caller - m_before.made_by_caller);
        m_state.counters["freed_by_caller"] = static_cast<double>(after.freed_by_caller - m_before.freed_by_caller);
    }

private:
    benchmark::State& m_state;
    JsContextCounts m_before;
};

// Outside the measured time: until the helpers have a context ready.
void wait_for_ready_context(benchmark::State& state) {
    state.PauseTiming();
    while (js_context_counts().ready == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.ResumeTiming();
}

void BM_EvalNodeWithoutInputs(benchmark::State& state) {
    const Node node = eval_node("1+1", JsonValue::array());
    ConsoleCapture quiet(drop_line);
    for (auto _ : state) {
        auto output = execute_eval_node(node, {});
        if (!output)
            state.SkipWithError(output.error().c_str());
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_EvalNodeWithoutInputs);

void BM_EvalNodeWithTwoInputs(benchmark::State& state) {
    const Node node = eval_node("({ id: item.id, total: item.price * factor })", two_inputs);
    ConsoleCapture quiet(drop_line);
    ContextSources sources(state);
    for (auto _ : state) {
        auto output = execute_eval_node(node, item_value);
        if (!output)
            state.SkipWithError(output.error().c_str());
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_EvalNodeWithTwoInputs);

void BM_EvalNodeWithTwoInputsMadeAhead(benchmark::State& state) {
    const Node node = eval_node("({ id: item.id, total: item.price * factor })", two_inputs);
    ConsoleCapture quiet(drop_line);
    (void)js_context_new(); // starts the helpers
    ContextSources sources(state);
    for (auto _ : state) {
        wait_for_ready_context(state);
        auto output = execute_eval_node(node, item_value);
        if (!output)
            state.SkipWithError(output.error().c_str());
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_EvalNodeWithTwoInputsMadeAhead);

void BM_IfNode(benchmark::State& state) {
    const Node node = eval_node("item.price * factor > 20", two_inputs);
    for (auto _ : state) {
        auto output = execute_if_node(node, item_value);
        if (!output)
            state.SkipWithError(output.error().c_str());
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_IfNode);

void BM_ContextNewAndFree(benchmark::State& state) {
    ContextSources sources(state);
    for (auto _ : state) {
        auto context = js_context_new();
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_ContextNewAndFree);

// Taking a ready context and handing it back.
void BM_ContextMadeAhead(benchmark::State& state) {
    (void)js_context_new(); // starts the helpers
    ContextSources sources(state);
    for (auto _ : state) {
        wait_for_ready_context(state);
        auto context = js_context_new();
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_ContextMadeAhead);

void BM_AssembleScript(benchmark::State& state) {
    for (auto _ : state) {
        auto lines = script_constant_lines(two_inputs, item_value);
        auto script = assemble_script(ScriptKind::eval, lines.value(), "item.price * factor");
        benchmark::DoNotOptimize(script);
    }
}
BENCHMARK(BM_AssembleScript);

} // namespace
