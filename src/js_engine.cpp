#include "js_engine.h"

#include <quickjs.h>

#include <atomic>
#include <string_view>

namespace fenmarlo {
namespace {

std::atomic<bool> g_interrupt_for_exit{false};

// Called by the engine every few thousand operations; non-zero stops the script.
int interrupt_check(JSRuntime*, void*) {
    return g_interrupt_for_exit.load(std::memory_order_relaxed) ? 1 : 0;
}

// Frees a value at the end of its scope.
class ValueGuard {
public:
    ValueGuard(JSContext* context, JSValue value) : m_context(context), m_value(value) {}
    ~ValueGuard() { JS_FreeValue(m_context, m_value); }
    ValueGuard(const ValueGuard&) = delete;
    ValueGuard& operator=(const ValueGuard&) = delete;

    JSValueConst get() const { return m_value; }

private:
    JSContext* m_context;
    JSValue m_value;
};

// The text of a value as JavaScript's String() gives it; nothing when even that
// throws (the exception it raised is dropped).
bool append_value_text(JSContext* context, JSValueConst value, std::string& out) {
    std::size_t length = 0;
    const char* text = JS_ToCStringLen(context, &length, value);
    if (!text) {
        JS_FreeValue(context, JS_GetException(context));
        return false;
    }
    out.append(text, length);
    JS_FreeCString(context, text);
    return true;
}

// "TypeError: x is not a function", then the engine's stack trace on the following
// lines when the exception is an Error that has one.
std::string pending_exception_text(JSContext* context) {
    ValueGuard exception(context, JS_GetException(context));
    std::string text;
    if (!append_value_text(context, exception.get(), text))
        return "an exception that cannot be turned into text";
    if (!JS_IsError(context, exception.get()))
        return text;

    ValueGuard stack(context, JS_GetPropertyStr(context, exception.get(), "stack"));
    if (JS_IsException(stack.get())) {
        JS_FreeValue(context, JS_GetException(context));
        return text;
    }
    if (!JS_IsString(stack.get()))
        return text;
    std::string stack_text;
    if (!append_value_text(context, stack.get(), stack_text))
        return text;
    while (!stack_text.empty() && stack_text.back() == '\n')
        stack_text.pop_back();
    if (!stack_text.empty())
        text.append("\n").append(stack_text);
    return text;
}

std::string_view value_kind(JSContext* context, JSValueConst value) {
    switch (JS_VALUE_GET_TAG(value)) {
    case JS_TAG_UNDEFINED: return "undefined";
    case JS_TAG_NULL: return "null";
    case JS_TAG_BOOL: return "a boolean";
    case JS_TAG_INT:
    case JS_TAG_FLOAT64: return "a number";
    case JS_TAG_BIG_INT: return "a bigint";
    case JS_TAG_SYMBOL: return "a symbol";
    case JS_TAG_OBJECT: return JS_IsFunction(context, value) ? "a function" : "an object";
    default: return "a value of another kind";
    }
}

} // namespace

void JsRuntimeFree::operator()(JSRuntime* runtime) const { JS_FreeRuntime(runtime); }
void JsContextFree::operator()(JSContext* context) const { JS_FreeContext(context); }

JsContext::JsContext(std::unique_ptr<JSRuntime, JsRuntimeFree> runtime,
                     std::unique_ptr<JSContext, JsContextFree> context)
    : m_runtime(std::move(runtime)), m_context(std::move(context)) {}

Result<JsContext> js_context_new() {
    std::unique_ptr<JSRuntime, JsRuntimeFree> runtime(JS_NewRuntime());
    if (!runtime)
        return make_error("the JavaScript runtime could not be created (out of memory)");
    JS_SetInterruptHandler(runtime.get(), interrupt_check, nullptr);
    std::unique_ptr<JSContext, JsContextFree> context(JS_NewContext(runtime.get()));
    if (!context)
        return make_error("the JavaScript context could not be created (out of memory)");
    return JsContext(std::move(runtime), std::move(context));
}

Result<std::string> js_eval_to_string(JsContext& js, const std::string& script) {
    JSContext* context = js.get();
    // The engine measures its stack from the thread that last set the top; the
    // context may have been made on another one.
    JS_UpdateStackTop(JS_GetRuntime(context));
    // JS_Eval needs the text NUL-terminated, which std::string guarantees.
    ValueGuard completion(context, JS_Eval(context, script.c_str(), script.size(), "script.js",
                                           JS_EVAL_TYPE_GLOBAL));
    if (JS_IsException(completion.get()))
        return make_error(pending_exception_text(context));
    if (!JS_IsString(completion.get())) {
        return make_error("the result is not a string (it is " +
                          std::string(value_kind(context, completion.get())) + ")");
    }
    std::string text;
    if (!append_value_text(context, completion.get(), text))
        return make_error("the result string could not be read (out of memory)");
    return text;
}

void js_interrupt_for_exit() { g_interrupt_for_exit.store(true, std::memory_order_relaxed); }

} // namespace fenmarlo
