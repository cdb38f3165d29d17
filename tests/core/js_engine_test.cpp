/*
 * Exercises the embedded JavaScript engine through js_context_new and js_eval_to_string: which
 * completion values become text, how errors and exceptions are reported, and how stack exhaustion
 * becomes a thrown error instead of ending the process. A second group checks that contexts come
 * from reused regions but each new context looks untouched. A fixed probe script's output is
 * compared with its output in the first context, after spoiler scripts have changed globals,
 * prototypes, symbols and memory, both one after another and on several threads. js_region_count
 * is read before and after to check that regions are reused, not multiplied.
 */
#include "engine/js_engine.h"

#include "wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace fenmarlo;
using namespace fenmarlo::testing;
using namespace std::chrono_literals;

namespace {

// A failure to make a context comes back through the same Result as an evaluation error, prefixed
// with "context: ".
Result<std::string> eval_in_fresh_context(const std::string& script)
{
    auto context = js_context_new();
    if (!context)
        return make_error("context: " + context.error());
    return js_eval_to_string(context.value(), script);
}

// Generous: only a machine that has stalled takes this long.
constexpr std::chrono::milliseconds patience = 60s;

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

// The error names the JavaScript type of the completion value; a boxed String is an object and is
// rejected like any other object.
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

// A thrown value that is not an Error is shown through its toString; when that throws too, a fixed
// message takes its place.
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
        {"const a = 1; const a = 2;", "SyntaxError: invalid redefinition of lexical identifier\n    at script.js:1"},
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

// Only the first line is compared, because the stack trace after it varies. A nesting of 200,000
// must hit the limit whether recursion is in script or in native JSON code.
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
        EXPECT_EQ(overflow.error().substr(0, overflow.error().find('\n')), "InternalError: stack overflow") << script;
    }
}

// A global set in one context does not appear in another context made while the first is still
// alive.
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

namespace {

// What a script can see of the state it starts in, Math.random's values aside.
const std::string probe = R"(
    const names = o => Object.getOwnPropertyNames(o).sort().join();
    const descriptors = o => JSON.stringify(Object.getOwnPropertyNames(o).sort().map(
        n => { const d = Object.getOwnPropertyDescriptor(o, n);
               return [n, typeof d.value, !!d.writable, !!d.configurable, !!d.get]; }));
    [names(globalThis), descriptors(Object.prototype), descriptors(Array.prototype),
     descriptors(JSON), descriptors(Symbol), String(Array.prototype.push), String(JSON.parse),
     Object.isExtensible(globalThis), Object.isFrozen(Object.prototype), typeof mark,
     [3, 1, 2].sort().join(), JSON.parse('{"a":[1]}').a[0], ({}).toString(),
     Symbol.for('mark').description, Symbol.keyFor(Symbol.for('mark')),
     typeof queueMicrotask, new Error('e').stack, /(a)/.exec('a').length].join('\n'))";

// Whether the probe sees what a spoiler leaves behind in its own context.
enum class Trace { seen, unseen };

// Trace says whether the spoiler's change must show in the probe run in that same context. Pending
// jobs and exhausted stacks may leave the probe's output unchanged, so those are marked unseen and
// not checked there.
struct Spoiler {
    const char* what;
    const char* script;
    Trace trace;
};
// Scripts that leave their context changed, each in its own way.
const Spoiler spoilers[] = {
    {"globals", "globalThis.mark = 1; var leftover = 2; function f() {} 'ok'", Trace::seen},
    {"Object.prototype",
        "Object.prototype.mark = 1; Object.defineProperty(Object.prototype, 'toString',"
        " {value: () => 'spoilt'}); 'ok'",
        Trace::seen},
    {"Array.prototype.push", "Array.prototype.push = function () { return -1 }; 'ok'", Trace::seen},
    {"JSON.parse", "JSON.parse = () => 'spoilt'; delete JSON.stringify; 'ok'", Trace::seen},
    {"frozen built-ins", "Object.freeze(Object.prototype); Object.preventExtensions(globalThis); 'ok'", Trace::seen},
    {"symbols", "for (let i = 0; i < 2000; i++) Symbol.for('mark' + i); Symbol.mark = Symbol.for('mark'); 'ok'",
        Trace::seen},
    {"pending promise jobs",
        "for (let i = 0; i < 100; i++) Promise.resolve(i).then(() => { globalThis.mark = i });"
        " new Promise(() => {}); 'ok'",
        Trace::unseen},
    {"stack exhausted", "function deep(n) { return deep(n + 1) + 1 } deep(0)", Trace::unseen},
    {"native stack exhausted", "let a = []; for (let i = 0; i < 5000; i++) a = [a]; JSON.stringify(a)", Trace::unseen},
    {"much memory", "let a = []; for (let i = 0; i < 12000; i++) a.push({i, s: 'x' + i}); globalThis.kept = a; 'ok'",
        Trace::seen},
    {"sort", "Array.prototype.sort = function () { return this.reverse() }; 'ok'", Trace::seen},
};

// The probe's text in the first context the test process gets, made for it.
std::string pristine_probe_text()
{
    // Computed once per process on first use, in a context made just for it. A failed evaluation
    // records a test failure and yields an empty string, which the tests assert against.
    static const std::string pristine = [] {
        auto text = eval_in_fresh_context(probe);
        EXPECT_TRUE(text.ok()) << text.error();
        return text.ok() ? text.value() : "";
    }();
    return pristine;
}

// Evaluations in a row, each first probing the state it starts in, then leaving
// it spoilt; gives a description of every evaluation that did not start pristine.
std::vector<std::string> probe_then_spoil(std::size_t evaluations, std::size_t first_spoiler)
{
    const std::string pristine = pristine_probe_text();
    std::vector<std::string> faults;
    for (std::size_t i = 0; i < evaluations; ++i) {
        auto context = js_context_new();
        if (!context) {
            faults.push_back("no context: " + context.error());
            continue;
        }
        auto seen = js_eval_to_string(context.value(), probe);
        // This is the spoiler run in the previous iteration: adding size − 1 before the modulo
        // gives i − 1 without unsigned wraparound. For first_spoiler 0 and i = 3, it is (3 + 10) %
        // 11 = 2, the one used at i = 2. At i = 0 it names the last entry, though this call has
        // run no spoiler yet.
        const Spoiler& before = spoilers[(first_spoiler + i + std::size(spoilers) - 1) % std::size(spoilers)];
        if (!seen.ok() || seen.value() != pristine)
            faults.push_back(std::string("after ") + before.what + ": " + (seen.ok() ? seen.value() : seen.error()));
        // The spoiler runs in the context just probed, and its result is ignored because several
        // spoilers end in errors by design; the context is released when the iteration ends.
        const Spoiler& spoiler = spoilers[(first_spoiler + i) % std::size(spoilers)];
        (void)js_eval_to_string(context.value(), spoiler.script);
    }
    return faults;
}

} // namespace

TEST(JsEngine, EveryEvaluationStartsPristineWhateverTheOneBeforeLeft)
{
    // An empty baseline would make every later comparison meaningless, so it is checked first.
    ASSERT_FALSE(pristine_probe_text().empty());
    // Each spoiler really changes what the probe sees, in the context it ran in.
    for (const Spoiler& spoiler : spoilers) {
        auto context = js_context_new();
        ASSERT_TRUE(context.ok()) << context.error();
        (void)js_eval_to_string(context.value(), spoiler.script);
        auto seen = js_eval_to_string(context.value(), probe);
        // Only spoilers marked seen must change the probe's output in their own context.
        if (spoiler.trace == Trace::seen) {
            EXPECT_FALSE(seen.ok() && seen.value() == pristine_probe_text()) << spoiler.what;
        }
    }

    // One region, used again and again: the context handed back is the one taken
    // next.
    JSContext* first = nullptr;
    {
        auto context = js_context_new();
        ASSERT_TRUE(context.ok());
        // Only the raw pointer is kept, for an identity comparison later; the owning object is
        // destroyed at the closing brace, which releases the region.
        first = context.value().get();
    }
    // Read after that context was released, so the 1000 sequential evaluations must add no region.
    const std::size_t regions = js_region_count();
    EXPECT_EQ(probe_then_spoil(1000, 0), std::vector<std::string>{});
    auto again = js_context_new();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().get(), first);
    EXPECT_EQ(js_region_count(), regions) << "evaluations one after another need one region";
}

TEST(JsEngine, ManyEvaluationsAtOnceOnSeveralThreadsEachStartPristine)
{
    ASSERT_FALSE(pristine_probe_text().empty());
    // Eight threads of 250 evaluations each; offset t makes each thread apply the spoilers in a
    // different rotation at the same time.
    constexpr std::size_t threads = 8;
    std::vector<std::future<std::vector<std::string>>> running;
    for (std::size_t t = 0; t < threads; ++t)
        running.push_back(std::async(std::launch::async, [t] { return probe_then_spoil(250, t); }));
    for (auto& thread : running) {
        // The wait is bounded at four times patience, so a deadlock fails the test instead of
        // hanging it.
        ASSERT_EQ(thread.wait_for(patience * 4), std::future_status::ready);
        EXPECT_EQ(thread.get(), std::vector<std::string>{});
    }
    // As many regions as evaluations ran at once, at most.
    EXPECT_LE(js_region_count(), threads + 1);
}

TEST(JsEngine, MathRandomStartsDifferentlyInEveryEvaluation)
{
    // One after another, faster than the clock's microseconds, and at once on
    // several threads: no two evaluations see the same first value.
    auto first_values = [](std::size_t count) {
        std::vector<std::string> values;
        for (std::size_t i = 0; i < count; ++i) {
            auto value = eval_in_fresh_context("String(Math.random())");
            values.push_back(value.ok() ? value.value() : value.error());
        }
        return values;
    };
    // 500 sequential values plus 5 × 100 threaded ones make 1000; the set must keep all 1000, so
    // any repeated first value fails. Each value must also parse into [0, 1).
    std::vector<std::string> all = first_values(500);
    std::vector<std::future<std::vector<std::string>>> running;
    for (int t = 0; t < 5; ++t)
        running.push_back(std::async(std::launch::async, first_values, 100));
    for (auto& thread : running) {
        ASSERT_EQ(thread.wait_for(patience), std::future_status::ready);
        for (auto& value : thread.get())
            all.push_back(std::move(value));
    }
    const std::set<std::string> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 1000u);
    for (const auto& value : distinct) {
        const double number = std::stod(value);
        ASSERT_TRUE(number >= 0 && number < 1) << value;
    }
}

TEST(JsEngine, StackCheckMeasuresOnTheThreadThatRunsTheScript)
{
    // The region is made here on the main thread (whose stack lies above every
    // other thread's), then used again on a new thread (below it). Either way a
    // shallow recursion runs and a runaway one throws instead of ending the
    // process.
    const char* shallow = "function down(n) { return n == 0 ? 'bottom' : down(n - 1) } down(20)";
    const char* runaway = "function deep(n) { return deep(n + 1) + 1 } deep(0)";
    auto run_both = [&] {
        std::vector<std::string> outcomes;
        for (const char* script : {shallow, runaway}) {
            auto text = eval_in_fresh_context(script);
            // Only the first line is kept, dropping the depth-dependent stack trace.
            outcomes.push_back(text.ok() ? text.value() : text.error().substr(0, text.error().find('\n')));
        }
        return outcomes;
    };
    const std::vector<std::string> expected = {"bottom", "InternalError: stack overflow"};

    EXPECT_EQ(run_both(), expected) << "on the main thread";
    // Read after the main-thread runs, so the new thread must reuse an existing region instead of
    // making one.
    const std::size_t regions = js_region_count();
    auto elsewhere = std::async(std::launch::async, run_both);
    ASSERT_EQ(elsewhere.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(elsewhere.get(), expected) << "on a new thread";
    EXPECT_EQ(js_region_count(), regions) << "the new thread made a region of its own";
}
