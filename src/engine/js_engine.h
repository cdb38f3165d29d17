#pragma once

// The JavaScript engine (QuickJS), wrapped once. Every evaluation gets a runtime
// and context that no evaluation has used: nothing carries over from one
// evaluation to the next.
//
// Making a runtime and context costs ten times what a short evaluation does, yet
// a freshly made pair is the same bytes every time. So each runtime lives in a
// region of its own (engine/runtime_region.h) whose heap holds everything it
// allocates; right after the pair is made there, the region keeps those bytes as
// its image. An evaluation takes an idle region and gets the image copied back
// over it, the stack top set for its thread and Math.random seeded afresh: the
// pair as new, without anything being freed. Regions are made as evaluations
// run at the same time need them and are kept for later ones; what a script grew
// beyond its region's first part goes back to the system as soon as its context
// goes, but for a few megabytes kept mapped for the region's next evaluations.
//
// No memory or time limit is set; the engine's own stack-overflow check (256 KiB
// of native stack, measured from where the evaluation starts, on the thread that
// runs it) is left as it is, so a deep recursion throws an InternalError instead
// of overrunning the thread's stack.

#include <cstddef>
#include <string>

#include "base/result.h"

struct JSContext;

namespace fenmarlo {

struct JsSlot;

// A runtime with its one context, used by one thread at a time (any thread, one
// after another). Going, it hands its region back for a later evaluation.
class JsContext {
public:
    JsContext(JsContext&& other) noexcept;
    JsContext& operator=(JsContext&& other) noexcept;
    ~JsContext();

    JSContext* get() const;

private:
    friend Result<JsContext> js_context_new();
    explicit JsContext(JsSlot* slot) : m_slot(slot) {}
    void release();

    JsSlot* m_slot = nullptr;
};

// A runtime and context with the standard built-in objects, as new: copied from
// an idle region's image, or made in a new region when none is idle.
Result<JsContext> js_context_new();

// Regions made so far, for measurements and tests.
std::size_t js_region_count();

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
