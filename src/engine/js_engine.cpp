#include "engine/js_engine.h"

#include <quickjs.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "engine/runtime_region.h"

// Added to the QuickJS sources compiled here (cmake/quickjs.cmake): sets the
// state of the context's Math.random.
extern "C" void JS_SeedMathRandom(JSContext* ctx, uint64_t seed);

namespace fenmarlo {
namespace {

std::atomic<bool> g_interrupt_for_exit{false};

// Called by the engine every few thousand operations; non-zero stops the script.
// Acquire, paired with the release below: a script that sees the interruption
// also sees what its caller wrote before asking for it.
int interrupt_check(JSRuntime*, void*)
{
    return g_interrupt_for_exit.load(std::memory_order_acquire) ? 1 : 0;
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
bool append_value_text(JSContext* context, JSValueConst value, std::string& out)
{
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
std::string pending_exception_text(JSContext* context)
{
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

std::string_view value_kind(JSContext* context, JSValueConst value)
{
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

// The engine's allocation functions over the runtime's region, counting the
// runtime's memory as the engine's default functions do, 8 bytes of overhead per
// block included (its garbage collector runs by that count).
constexpr std::size_t block_overhead = 8;

RuntimeRegion& region_of(JSMallocState* state)
{
    return *static_cast<RuntimeRegion*>(state->opaque);
}

void* region_malloc(JSMallocState* state, std::size_t size)
{
    if (state->malloc_size + size > state->malloc_limit)
        return nullptr;
    void* block = region_of(state).allocate(size);
    if (!block)
        return nullptr;
    state->malloc_count++;
    state->malloc_size += RuntimeRegion::usable_size(block) + block_overhead;
    return block;
}

void region_free(JSMallocState* state, void* block)
{
    if (!block)
        return;
    state->malloc_count--;
    state->malloc_size -= RuntimeRegion::usable_size(block) + block_overhead;
    region_of(state).release(block);
}

void* region_realloc(JSMallocState* state, void* block, std::size_t size)
{
    if (!block)
        return size == 0 ? nullptr : region_malloc(state, size);
    const std::size_t old_size = RuntimeRegion::usable_size(block);
    if (size == 0) {
        region_free(state, block);
        return nullptr;
    }
    if (state->malloc_size + size - old_size > state->malloc_limit)
        return nullptr;
    void* moved = region_of(state).reallocate(block, size);
    if (!moved)
        return nullptr;
    state->malloc_size += RuntimeRegion::usable_size(moved) - old_size;
    return moved;
}

std::size_t region_usable_size(const void* block)
{
    return RuntimeRegion::usable_size(block);
}

const JSMallocFunctions region_functions = {region_malloc, region_free, region_realloc, region_usable_size};

// Seeds that differ for every context handed out in this process (a counter
// through a bijective mix) and from one process to the next (the start).
std::uint64_t next_random_seed()
{
    static const std::uint64_t start =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(getpid()) << 40);
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t z = start + counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

std::atomic<std::size_t> g_region_count{0};

} // namespace

// A region with the runtime and context made in it, as its image keeps them.
struct JsSlot {
    std::unique_ptr<RuntimeRegion> region;
    JSContext* context;
};

namespace {

// Larger first parts are tried only when the making did not fit (it fits the
// first by far with this QuickJS).
constexpr std::size_t largest_first_part = 64 * RuntimeRegion::first_part_size;

Result<JsSlot*> make_slot()
{
    for (std::size_t first_part = RuntimeRegion::first_part_size;; first_part *= 2) {
        // Whatever fails below goes with its region: nothing is freed one by one.
        auto region = RuntimeRegion::make(first_part);
        JSRuntime* runtime = region ? JS_NewRuntime2(&region_functions, region.get()) : nullptr;
        if (!runtime)
            return make_error("the JavaScript runtime could not be created (out of memory)");
        JS_SetInterruptHandler(runtime, interrupt_check, nullptr);
        JSContext* context = JS_NewContext(runtime);
        if (!context)
            return make_error("the JavaScript context could not be created (out of memory)");
        const bool outgrown = region->grown_bytes() > 0;
        if (region->keep_image()) {
            auto* slot = new (std::nothrow) JsSlot{std::move(region), context};
            if (!slot)
                break;
            g_region_count.fetch_add(1, std::memory_order_relaxed);
            return slot;
        }
        if (!outgrown || first_part >= largest_first_part)
            break;
    }
    return make_error("the JavaScript context could not be created (out of memory)");
}

// Idle regions, the one handed back last on top: its memory is the likeliest to
// be in a cache still. Never destroyed: execution threads are detached and may
// still take or hand back a region while the process ends; the regions go with
// the process.
class IdleSlots {
public:
    JsSlot* take()
    {
        std::lock_guard lock(m_mutex);
        if (m_slots.empty())
            return nullptr;
        JsSlot* slot = m_slots.back();
        m_slots.pop_back();
        return slot;
    }
    void put(JsSlot* slot)
    {
        std::lock_guard lock(m_mutex);
        m_slots.push_back(slot);
    }

private:
    std::mutex m_mutex;
    std::vector<JsSlot*> m_slots;
};

IdleSlots& idle_slots()
{
    static auto* slots = new IdleSlots;
    return *slots;
}

} // namespace

JsContext::JsContext(JsContext&& other) noexcept : m_slot(std::exchange(other.m_slot, nullptr))
{
}

JsContext& JsContext::operator=(JsContext&& other) noexcept
{
    if (this != &other) {
        release();
        m_slot = std::exchange(other.m_slot, nullptr);
    }
    return *this;
}

JsContext::~JsContext()
{
    release();
}

JSContext* JsContext::get() const
{
    return m_slot ? m_slot->context : nullptr;
}

void JsContext::release()
{
    if (!m_slot)
        return;
    JsSlot* slot = std::exchange(m_slot, nullptr);
    // A script's large memory goes back to the system now, not when the region is
    // next used, which may be never. The first part keeps what it has touched.
    if (slot->region->grown_bytes() > 0)
        slot->region->let_go_of_growth();
    idle_slots().put(slot);
}

Result<JsContext> js_context_new()
{
    JsSlot* slot = idle_slots().take();
    if (slot)
        slot->region->restore_image();
    else
        slot = TRY(make_slot());
    // The engine measures its stack from the thread that last set the top.
    JS_UpdateStackTop(JS_GetRuntime(slot->context));
    JS_SeedMathRandom(slot->context, next_random_seed());
    return JsContext(slot);
}

std::size_t js_region_count()
{
    return g_region_count.load(std::memory_order_relaxed);
}

Result<std::string> js_eval_to_string(JsContext& js, const std::string& script)
{
    JSContext* context = js.get();
    // The engine measures its stack from the thread that last set the top; the
    // context may have been made on another one.
    JS_UpdateStackTop(JS_GetRuntime(context));
    // JS_Eval needs the text NUL-terminated, which std::string guarantees.
    ValueGuard completion(context, JS_Eval(context, script.c_str(), script.size(), "script.js", JS_EVAL_TYPE_GLOBAL));
    if (JS_IsException(completion.get()))
        return make_error(pending_exception_text(context));
    if (!JS_IsString(completion.get())) {
        return make_error(
            "the result is not a string (it is " + std::string(value_kind(context, completion.get())) + ")");
    }
    std::string text;
    if (!append_value_text(context, completion.get(), text))
        return make_error("the result string could not be read (out of memory)");
    return text;
}

void js_interrupt_for_exit()
{
    g_interrupt_for_exit.store(true, std::memory_order_release);
}

} // namespace fenmarlo
