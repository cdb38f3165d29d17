#include "engine/js_engine.h"

#include "wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace fenmarlo;
using namespace fenmarlo::testing;
using namespace std::chrono_literals;

namespace {

Result<std::string> eval_in_fresh_context(const std::string& script) {
    auto context = js_context_new();
    if (!context)
        return make_error("context: " + context.error());
    return js_eval_to_string(context.value(), script);
}

// Generous: only a machine that has stalled takes this long (the helpers that
// make contexts ahead run only when a core is otherwise idle).
constexpr std::chrono::milliseconds patience = 60s;

// A context the helpers made ahead: waits for one to be ready, then checks that
// that is the one that came.
JsContext made_ahead_context() {
    // The helpers start with the first context asked for.
    if (js_context_counts().made_ahead + js_context_counts().made_by_caller == 0)
        (void)js_context_new();
    EXPECT_TRUE(wait_for([] { return js_context_counts().ready > 0; }, patience));
    const auto before = js_context_counts().made_ahead;
    auto context = js_context_new();
    EXPECT_TRUE(context.ok()) << context.error();
    EXPECT_EQ(js_context_counts().made_ahead, before + 1) << "a context was ready, yet the caller made its own";
    return std::move(context).value();
}

} // namespace

TEST(JsEngine, StringCompletionValues)
{
    struct Case {
        const char* script;
        std::string text;
    };
    const Case cases[] = {
        {"'a' + 'b'", "ab"},
        {"var x = 'first'; x + ' second'", "first second"},
        {"''", ""},
        {"'\\u00e9\\u4e2d\\ud83d\\ude00'", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"'a\\u0000b'", std::string("a\0b", 3)},
        {"[typeof JSON, typeof Math, typeof Date, typeof RegExp, typeof Promise, typeof Map,"
         " typeof Proxy, typeof Uint8Array, typeof BigInt, typeof eval].join()",
         "object,object,function,function,function,function,function,function,function,function"},
        {"JSON.stringify(10n ** 20n * 3n, (k, v) => typeof v === 'bigint' ? v.toString() : v)",
         "\"300000000000000000000\""},
    };
    for (const auto& c : cases) {
        auto text = eval_in_fresh_context(c.script);
        ASSERT_TRUE(text.ok()) << c.script << ": " << text.error();
        EXPECT_EQ(text.value(), c.text) << c.script;
    }
}

TEST(JsEngine, CompletionValueThatIsNotAStringIsAnError)
{
    struct Case {
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        {"undefined", "the result is not a string (it is undefined)"},
        {"null", "the result is not a string (it is null)"},
        {"1 + 1", "the result is not a string (it is a number)"},
        {"0.5", "the result is not a string (it is a number)"},
        {"true", "the result is not a string (it is a boolean)"},
        {"1n", "the result is not a string (it is a bigint)"},
        {"Symbol('s')", "the result is not a string (it is a symbol)"},
        {"({})", "the result is not a string (it is an object)"},
        {"new String('boxed')", "the result is not a string (it is an object)"},
        {"(() => 'x')", "the result is not a string (it is a function)"},
    };
    for (const auto& c : cases) {
        auto text = eval_in_fresh_context(c.script);
        ASSERT_FALSE(text.ok()) << c.script;
        EXPECT_EQ(text.error(), c.error) << c.script;
    }
}

TEST(JsEngine, ExceptionTextHasMessageAndStack)
{
    struct Case {
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        // Compile errors name the file and line; a thrown Error adds the engine's
        // stack trace (which leaves out line 1's number).
        {"'ok';\n(", "SyntaxError: unexpected token in expression: ''\n    at script.js:2"},
        {"const a = 1; const a = 2;",
         "SyntaxError: invalid redefinition of lexical identifier\n    at script.js:1"},
        {"function outer() { throw new TypeError('boom'); }\nouter()",
         "TypeError: boom\n    at outer (script.js)\n    at <eval> (script.js:2)"},
        {"missing()", "ReferenceError: 'missing' is not defined\n    at <eval> (script.js)"},
        {"throw 5", "5"},
        {"throw { toString() { return 'custom' } }", "custom"},
        {"throw { toString() { throw 1 } }", "an exception that cannot be turned into text"},
    };
    for (const auto& c : cases) {
        auto text = eval_in_fresh_context(c.script);
        ASSERT_FALSE(text.ok()) << c.script;
        EXPECT_EQ(text.error(), c.error) << c.script;
    }

}

TEST(JsEngine, StackCheckEndsRunawayRecursionInsteadOfTheThread)
{
    const char* scripts[] = {
        "function deep(n) { return deep(n + 1) + 1 } deep(0)",
        // JSON.stringify walks nesting natively, one native frame per level.
        "let a = []; for (let i = 0; i < 200000; i++) a = [a]; JSON.stringify(a)",
        "let o = {}; for (let i = 0; i < 200000; i++) o = {o}; JSON.stringify(o)",
    };
    for (const char* script : scripts) {
        auto overflow = eval_in_fresh_context(script);
        ASSERT_FALSE(overflow.ok()) << script;
        EXPECT_EQ(overflow.error().substr(0, overflow.error().find('\n')), "InternalError: stack overflow")
            << script;
    }
}

TEST(JsEngine, EachContextStartsFresh)
{
    auto first = js_context_new();
    ASSERT_TRUE(first.ok()) << first.error();
    auto defined = js_eval_to_string(first.value(), "globalThis.leftover = 'set'; leftover");
    ASSERT_TRUE(defined.ok()) << defined.error();

    auto second = js_context_new();
    ASSERT_TRUE(second.ok()) << second.error();
    auto seen = js_eval_to_string(second.value(), "typeof leftover");
    ASSERT_TRUE(seen.ok()) << seen.error();
    EXPECT_EQ(seen.value(), "undefined");

    // The first context is still usable after another was made.
    auto again = js_eval_to_string(first.value(), "leftover");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), "set");
}

TEST(JsEngine, EveryEvaluationStartsFreshOverMoreEvaluationsThanThePoolHolds)
{
    // Globals, and changes to the built-in prototypes, stay with their context.
    const std::string script =
        "const seen = [typeof globalThis.mark, typeof Object.prototype.mark, typeof Array.prototype.mark].join();"
        "globalThis.mark = 1; Object.prototype.mark = 1; Array.prototype.mark = 1; seen";
    const std::string fresh = "undefined,undefined,undefined";
    for (std::size_t i = 0; i < 3 * js_contexts_made_ahead; ++i) {
        JsContext context = made_ahead_context();
        auto seen = js_eval_to_string(context, script);
        ASSERT_TRUE(seen.ok()) << seen.error();
        EXPECT_EQ(seen.value(), fresh) << "evaluation " << i;
    }

    // Many held at once, made ahead and made by the caller alike, none sees another's.
    std::vector<JsContext> held;
    for (std::size_t i = 0; i < 2 * js_contexts_made_ahead; ++i) {
        auto context = js_context_new();
        ASSERT_TRUE(context.ok()) << context.error();
        held.push_back(std::move(context).value());
    }
    for (auto& context : held) {
        auto seen = js_eval_to_string(context, script);
        ASSERT_TRUE(seen.ok()) << seen.error();
        EXPECT_EQ(seen.value(), fresh);
    }
}

TEST(JsEngine, StackCheckMeasuresOnTheThreadThatRunsTheScript)
{
    // Made ahead on a helper, so on another thread's stack; run here (the main
    // thread's stack lies above every other thread's) and on a thread started
    // after the helpers (below theirs, most likely). Either way a shallow
    // recursion runs and a runaway one throws instead of ending the process.
    const char* shallow = "function down(n) { return n == 0 ? 'bottom' : down(n - 1) } down(20)";
    const char* runaway = "function deep(n) { return deep(n + 1) + 1 } deep(0)";
    auto run_both = [&] {
        std::vector<std::string> outcomes;
        for (const char* script : {shallow, runaway}) {
            JsContext context = made_ahead_context();
            auto text = js_eval_to_string(context, script);
            outcomes.push_back(text.ok() ? text.value() : text.error().substr(0, text.error().find('\n')));
        }
        return outcomes;
    };
    const std::vector<std::string> expected = {"bottom", "InternalError: stack overflow"};

    EXPECT_EQ(run_both(), expected) << "on the main thread";
    auto elsewhere = std::async(std::launch::async, run_both);
    ASSERT_EQ(elsewhere.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(elsewhere.get(), expected) << "on a new thread";
}
