// The cost of one script node execution: a fresh runtime and context, the script's
// assembly, its evaluation and the parse of its result; and the parts alone.

#include "js_engine.h"
#include "script_nodes.h"

#include "console.h"

#include <benchmark/benchmark.h>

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
    for (auto _ : state) {
        auto output = execute_eval_node(node, item_value);
        if (!output)
            state.SkipWithError(output.error().c_str());
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_EvalNodeWithTwoInputs);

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
    for (auto _ : state) {
        auto context = js_context_new();
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_ContextNewAndFree);

void BM_AssembleScript(benchmark::State& state) {
    for (auto _ : state) {
        auto lines = script_constant_lines(two_inputs, item_value);
        auto script = assemble_script(ScriptKind::eval, lines.value(), "item.price * factor");
        benchmark::DoNotOptimize(script);
    }
}
BENCHMARK(BM_AssembleScript);

} // namespace
