#pragma once

// The JavaScript engine (QuickJS), wrapped once. Every evaluation gets a runtime
// and context of its own, handed out once by js_context_new and freed when the
// JsContext goes: nothing carries over from one evaluation to the next.
//
// Making a runtime and context costs several times what a short evaluation does,
// and freeing them a good part of that again. So helper threads, at the idle
// priority, make a few ahead of need and free the used ones; a caller that finds
// none ready makes its own, and one that finds the helpers behind with their
// freeing frees its own. The helpers start with the first context asked for;
// from then on they keep js_contexts_made_ahead contexts ready (about 120 KB
// each) and otherwise sleep. At the process's end they are joined and whatever
// they hold is freed. Each runtime allocates from a heap of its own, so the
// threads that make, use and free it never wait for one another's allocator
// locks.
//
// No memory or time limit is set; the engine's own stack-overflow check (256 KiB
// of native stack, measured from where the evaluation starts, on the thread that
// runs it) is left as it is, so a deep recursion throws an InternalError instead
// of overrunning the thread's stack.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

struct JSContext;

namespace fenmarlo {

// How many contexts the helpers keep ready.
inline constexpr std::size_t js_contexts_made_ahead = 8;

// A runtime with its one context, used by one thread at a time (any thread, one
// after another). Going, it hands both to be freed.
class JsContext {
public:
    JsContext(JsContext&& other) noexcept;
    JsContext& operator=(JsContext&& other) noexcept;
    ~JsContext();

    JSContext* get() const { return m_context; }

private:
    friend Result<JsContext> js_context_new();
    explicit JsContext(JSContext* context) : m_context(context) {}
    void release();

    JSContext* m_context = nullptr; // with its runtime, JS_GetRuntime(m_context)
};

// A runtime and context with the standard built-in objects that no evaluation has
// used: one made ahead when there is one, else made here.
Result<JsContext> js_context_new();

// What the helpers did so far, for measurements and tests: contexts ready now,
// contexts handed out made ahead and made by the caller, and used ones freed by
// their caller, because the helpers were behind or because the script left more
// than a megabyte behind.
struct JsContextCounts {
    std::size_t ready = 0;
    std::uint64_t made_ahead = 0;
    std::uint64_t made_by_caller = 0;
    std::uint64_t freed_by_caller = 0;
};
JsContextCounts js_context_counts();

// Evaluates `script` as global code under the file name "script.js" and returns
// its completion value, which must be a string. An exception gives its text (and
// the engine's stack trace, where it has one) as the error.
Result<std::string> js_eval_to_string(JsContext& context, const std::string& script);

// For the end of the process: every running evaluation, and every one started
// later, stops at its next interrupt check with the uncatchable error
// "InternalError: interrupted". A script that never ends otherwise holds its
// thread until the process is gone, so whoever joins execution threads at exit
// calls this first. There is no way back.
void js_interrupt_for_exit();

} // namespace fenmarlo
