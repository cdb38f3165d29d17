#pragma once

// The JavaScript engine (QuickJS), wrapped once. Every evaluation gets a runtime
// and context of its own, made by js_context_new and freed when the JsContext
// goes: nothing carries over from one evaluation to the next.
//
// No memory or time limit is set; the engine's own stack-overflow check (256 KiB
// of native stack) is left as it is, so a deep recursion throws an InternalError
// instead of overrunning the thread's stack.

#include <memory>
#include <string>

#include "result.h"

struct JSRuntime;
struct JSContext;

namespace fenmarlo {

struct JsRuntimeFree {
    void operator()(JSRuntime* runtime) const;
};
struct JsContextFree {
    void operator()(JSContext* context) const;
};

// A runtime with its one context. Used by one thread at a time.
class JsContext {
public:
    JsContext(std::unique_ptr<JSRuntime, JsRuntimeFree> runtime,
              std::unique_ptr<JSContext, JsContextFree> context);

    JSContext* get() const { return m_context.get(); }

private:
    // Declared in this order so that the context is freed before its runtime.
    std::unique_ptr<JSRuntime, JsRuntimeFree> m_runtime;
    std::unique_ptr<JSContext, JsContextFree> m_context;
};

// A fresh runtime and context with the standard built-in objects.
Result<JsContext> js_context_new();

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
