#include "engine/js_engine.h"

#include <quickjs.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string_view>
#include <thread>

#include "engine/ahead_pool.h"
#include "engine/private_heap.h"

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

// The engine's allocation functions over the runtime's own heap, counting the
// runtime's memory as the engine's default functions do, 8 bytes of overhead per
// block included (its garbage collector runs by that count).
constexpr std::size_t block_overhead = 8;

PrivateHeap& heap_of(JSMallocState* state) { return *static_cast<PrivateHeap*>(state->opaque); }

void* heap_malloc(JSMallocState* state, std::size_t size) {
    if (state->malloc_size + size > state->malloc_limit)
        return nullptr;
    void* block = heap_of(state).allocate(size);
    if (!block)
        return nullptr;
    state->malloc_count++;
    state->malloc_size += PrivateHeap::usable_size(block) + block_overhead;
    return block;
}

void heap_free(JSMallocState* state, void* block) {
    if (!block)
        return;
    state->malloc_count--;
    state->malloc_size -= PrivateHeap::usable_size(block) + block_overhead;
    heap_of(state).release(block);
}

void* heap_realloc(JSMallocState* state, void* block, std::size_t size) {
    if (!block)
        return size == 0 ? nullptr : heap_malloc(state, size);
    const std::size_t old_size = PrivateHeap::usable_size(block);
    if (size == 0) {
        heap_free(state, block);
        return nullptr;
    }
    if (state->malloc_size + size - old_size > state->malloc_limit)
        return nullptr;
    void* moved = heap_of(state).reallocate(block, size);
    if (!moved)
        return nullptr;
    state->malloc_size += PrivateHeap::usable_size(moved) - old_size;
    return moved;
}

std::size_t heap_usable_size(const void* block) { return PrivateHeap::usable_size(block); }

const JSMallocFunctions heap_functions = {heap_malloc, heap_free, heap_realloc, heap_usable_size};

PrivateHeap& heap_of(JSContext* context) {
    return *static_cast<PrivateHeap*>(JS_GetRuntimeOpaque(JS_GetRuntime(context)));
}

// A runtime with its one context; the runtime's opaque value is its heap.
Result<JSContext*> make_context() {
    auto* heap = new (std::nothrow) PrivateHeap;
    JSRuntime* runtime = heap ? JS_NewRuntime2(&heap_functions, heap) : nullptr;
    if (!runtime) {
        delete heap;
        return make_error("the JavaScript runtime could not be created (out of memory)");
    }
    JS_SetRuntimeOpaque(runtime, heap);
    JS_SetInterruptHandler(runtime, interrupt_check, nullptr);
    JSContext* context = JS_NewContext(runtime);
    if (!context) {
        JS_FreeRuntime(runtime);
        delete heap;
        return make_error("the JavaScript context could not be created (out of memory)");
    }
    return context;
}

JSContext* make_context_ahead() {
    auto made = make_context();
    return made ? made.value() : nullptr;
}

void free_context(JSContext* context) {
    JSRuntime* runtime = JS_GetRuntime(context);
    PrivateHeap* heap = &heap_of(context);
    // Freeing runs no script; should the engine check its stack meanwhile, it
    // measures from this thread's.
    JS_UpdateStackTop(runtime);
    JS_FreeContext(context);
    JS_FreeRuntime(runtime);
    delete heap;
}

// Making and freeing take several times what a short evaluation does, so a run
// of evaluations needs several helpers to find its contexts ready; one core is
// left for the evaluations themselves.
std::size_t helper_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 6);
}

// Beyond this a used context is freed by its caller (see JsContext::release).
constexpr std::size_t largest_retired_heap = 1024 * 1024;
std::atomic<std::uint64_t> g_large_freed_by_caller{0};

// Never destroyed: execution threads are detached and may still take or hand back
// a context while the process ends. Only its helpers are stopped and what it
// holds is freed, by the holder's destructor at exit; after that every context is
// made and freed by its caller.
AheadPool<JSContext>& context_pool() {
    static struct Holder {
        AheadPool<JSContext>* pool = new AheadPool<JSContext>(
            make_context_ahead, free_context,
            {.capacity = js_contexts_made_ahead, .helpers = helper_count()});
        ~Holder() { pool->shut_down(); }
    } holder;
    return *holder.pool;
}

} // namespace

JsContext::JsContext(JsContext&& other) noexcept : m_context(std::exchange(other.m_context, nullptr)) {}

JsContext& JsContext::operator=(JsContext&& other) noexcept {
    if (this != &other) {
        release();
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

JsContext::~JsContext() { release(); }

void JsContext::release() {
    if (!m_context)
        return;
    JSContext* context = std::exchange(m_context, nullptr);
    // What waits for a helper should stay small, as the helpers may be slow to
    // come: a script that left much memory behind is freed by its caller.
    if (heap_of(context).bytes() > largest_retired_heap) {
        g_large_freed_by_caller.fetch_add(1, std::memory_order_relaxed);
        free_context(context);
        return;
    }
    context_pool().retire(context);
}

Result<JsContext> js_context_new() {
    if (JSContext* ready = context_pool().take())
        return JsContext(ready);
    return JsContext(TRY(make_context()));
}

JsContextCounts js_context_counts() {
    AheadPoolCounts counts = context_pool().counts();
    return JsContextCounts{.ready = counts.ready,
                           .made_ahead = counts.taken_ready,
                           .made_by_caller = counts.taken_none,
                           .freed_by_caller = counts.freed_by_caller +
                                              g_large_freed_by_caller.load(std::memory_order_relaxed)};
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
