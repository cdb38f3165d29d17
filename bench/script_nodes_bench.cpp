// The cost of one script node execution, and of its parts. The same assembled
// script three ways, side by side: in a runtime and context made and freed for
// it, in one context reused for every evaluation (the floor: nothing but the
// evaluation, and not isolated), and in a context copied from its region's image
// (what the engine does). Then whole executions and the script's assembly.
//
// The made-and-freed and reused cases call QuickJS directly, with its default
// allocator, as the engine did before its contexts came from images.

#include "engine/js_engine.h"
#include "engine/script_nodes.h"

#include "base/console.h"

#include <benchmark/benchmark.h>
#include <quickjs.h>

#include <string>

using namespace fenmarlo;

namespace {

// Every evalNode execution prints a progress line; while measuring, it is dropped
// so that the terminal's speed is not what is measured.
void drop_line(ConsoleStream, std::string_view)
{
}

Node eval_node(const char* expression, JsonValue inputs)
{
    return Node{.id = "eval-1",
        .position = {},
        .type = "evalNode",
        .data = {{"expression", expression}, {"inputs", std::move(inputs)}}};
}

const JsonValue two_inputs = JsonValue::parse(R"([
    {"name": "item", "type": "take_value"},
    {"name": "factor", "type": "json_literal", "literalValue": "2"}
])");
const HandleValues item_value = {{"input-0", JsonValue::parse(R"({"id": 7, "price": 12.5})")}};
const char* const two_input_expression = "({ id: item.id, total: item.price * factor })";

std::string two_input_script()
{
    return assemble_script(
        ScriptKind::eval, script_constant_lines(two_inputs, item_value).value(), two_input_expression);
}

// Evaluates and reads the completion value as js_eval_to_string does.
void eval_directly(benchmark::State& state, JSContext* context, const std::string& script)
{
    JSValue completion = JS_Eval(context, script.c_str(), script.size(), "script.js", JS_EVAL_TYPE_GLOBAL);
    std::size_t length = 0;
    const char* text = JS_IsString(completion) ? JS_ToCStringLen(context, &length, completion) : nullptr;
    if (!text)
        state.SkipWithError("the script failed");
    benchmark::DoNotOptimize(length);
    JS_FreeCString(context, text);
    JS_FreeValue(context, completion);
}

void BM_ScriptInContextMadeAndFreed(benchmark::State& state)
{
    const std::string script = two_input_script();
    for (auto _ : state) {
        JSRuntime* runtime = JS_NewRuntime();
        JSContext* context = JS_NewContext(runtime);
        eval_directly(state, context, script);
        JS_FreeContext(context);
        JS_FreeRuntime(runtime);
    }
}
BENCHMARK(BM_ScriptInContextMadeAndFreed);

void BM_ScriptInReusedContext(benchmark::State& state)
{
    const std::string script = two_input_script();
    JSRuntime* runtime = JS_NewRuntime();
    JSContext* context = JS_NewContext(runtime);
    for (auto _ : state)
        eval_directly(state, context, script);
    JS_FreeContext(context);
    JS_FreeRuntime(runtime);
}
BENCHMARK(BM_ScriptInReusedContext);

void BM_ScriptInContextFromImage(benchmark::State& state)
{
    const std::string script = two_input_script();
    for (auto _ : state) {
        auto context = js_context_new();
        if (!context) {
            state.SkipWithError(context.error().c_str());
            break;
        }
        auto text = js_eval_to_string(context.value(), script);
        if (!text)
            state.SkipWithError(text.error().c_str());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ScriptInContextFromImage);

// Taking a context (the image copied back) and handing it back, nothing run.
void BM_ContextFromImage(benchmark::State& state)
{
    for (auto _ : state) {
        auto context = js_context_new();
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_ContextFromImage);

void BM_EvalNodeWithoutInputs(benchmark::State& state)
{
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

void BM_EvalNodeWithTwoInputs(benchmark::State& state)
{
    const Node node = eval_node(two_input_expression, two_inputs);
    ConsoleCapture quiet(drop_line);
    for (auto _ : state) {
        auto output = execute_eval_node(node, item_value);
        if (!output)
            state.SkipWithError(output.error().c_str());
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_EvalNodeWithTwoInputs);

void BM_IfNode(benchmark::State& state)
{
    const Node node = eval_node("item.price * factor > 20", two_inputs);
    for (auto _ : state) {
        auto output = execute_if_node(node, item_value);
        if (!output)
            state.SkipWithError(output.error().c_str());
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_IfNode);

void BM_AssembleScript(benchmark::State& state)
{
    for (auto _ : state) {
        auto lines = script_constant_lines(two_inputs, item_value);
        auto script = assemble_script(ScriptKind::eval, lines.value(), "item.price * factor");
        benchmark::DoNotOptimize(script);
    }
}
BENCHMARK(BM_AssembleScript);

} // namespace
