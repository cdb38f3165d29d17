// Scripts and memory: a script may use gigabytes, which go back to the system
// once it is done; a script that exhausts memory gets the usual answer and the
// next evaluation works. The memory of a script beyond its region's first part
// is mapped from the system; this test program's mmap and mremap refuse new
// anonymous mappings while a test says so, as a machine out of memory refuses
// them. A program of its own, so no other test runs with them.

#include "engine/js_engine.h"
#include "engine/script_nodes.h"

#include "base/console.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <fstream>
#include <string>

namespace {

// Set and read by the thread that runs the tests, the only one that evaluates.
volatile bool refuse_mappings = false;

} // namespace

// Straight to the system, past the sanitizers' own versions, which their start-up
// calls before anything could be looked up; uninstrumented, as ThreadSanitizer's
// start-up calls them before it can watch anything.
extern "C" __attribute__((no_sanitize("thread"))) void* mmap(
    void* address, std::size_t length, int protection, int flags, int fd, off_t offset)
{
    if ((flags & MAP_ANONYMOUS) && refuse_mappings) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

extern "C" __attribute__((no_sanitize("thread"))) void* mremap(
    void* address, std::size_t old_length, std::size_t new_length, int flags, ...)
{
    if (new_length > old_length && refuse_mappings) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void* new_address = nullptr;
    if (flags & MREMAP_FIXED) {
        va_list rest;
        va_start(rest, flags);
        new_address = va_arg(rest, void*);
        va_end(rest);
    }
    return reinterpret_cast<void*>(syscall(SYS_mremap, address, old_length, new_length, flags, new_address));
}

using namespace fenmarlo;

namespace {

constexpr std::size_t mib = 1024 * 1024;

// Under AddressSanitizer an eighth of the memory a script touched stays resident
// as the sanitizer's shadow of it after the memory itself has gone back.
std::size_t sanitizer_shadow(std::size_t touched)
{
#if defined(__SANITIZE_ADDRESS__)
    return touched / 8;
#else
    (void)touched;
    return 0;
#endif
}

// Kilobytes of the process's "VmRSS" or "VmHWM" line in /proc/self/status.
std::size_t status_bytes(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key + ":"))
            return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
    return 0;
}

Result<JsonValue> evaluate(const char* expression)
{
    ConsoleCapture quiet([](ConsoleStream, std::string_view) {});
    return execute_eval_node(Node{.id = "eval-1",
                                 .position = {},
                                 .type = "evalNode",
                                 .data = {{"expression", expression}, {"inputs", JsonValue::array()}}},
        {});
}

// Until the heap is exhausted: small blocks, then ever larger arrays.
constexpr const char* exhausting = "let kept = []; for (;;) kept.push(new Array(1000).fill(kept.length))";

constexpr const char* pristine_check =
    "[typeof globalThis.kept, typeof Object.prototype.kept, Array.prototype.push.name, [1].push(2)].join()";
const JsonValue pristine = "undefined,undefined,push,2";

class ScriptMemory : public ::testing::Test {
protected:
    void TearDown() override { refuse_mappings = false; }
};

} // namespace

TEST_F(ScriptMemory, ExhaustedHeapGivesOutOfMemoryAndTheNextEvaluationStartsPristine)
{
    // The region is made while memory is to be had; from then on no mapping is.
    auto first = evaluate("globalThis.kept = 1; Object.prototype.kept = 1; 'made'");
    ASSERT_TRUE(first.ok()) << first.error();
    refuse_mappings = true;
    for (int i = 0; i < 1000; ++i) {
        auto exhausted = evaluate(i % 2 ? exhausting : "globalThis.kept = []; for (;;) kept.push({i: kept.length})");
        ASSERT_TRUE(exhausted.ok()) << "evaluation " << i << ": " << exhausted.error();
        ASSERT_EQ(exhausted.value(), JsonValue({{"error", "out of memory"}})) << "evaluation " << i;
        auto next = evaluate(pristine_check);
        ASSERT_TRUE(next.ok()) << "after evaluation " << i << ": " << next.error();
        ASSERT_EQ(next.value(), pristine) << "after evaluation " << i;
    }
    // And with memory to be had again, it grows as far as a script needs.
    refuse_mappings = false;
    auto grown = evaluate("let kept = []; for (let i = 0; i < 100000; i++) kept.push({i}); kept.length");
    ASSERT_TRUE(grown.ok()) << grown.error();
    EXPECT_EQ(grown.value(), 100000);
}

TEST_F(ScriptMemory, ScriptOfGigabytesRunsAndItsMemoryGoesBackWhenItIsDone)
{
    auto warm = evaluate(pristine_check);
    ASSERT_TRUE(warm.ok()) << warm.error();
    const std::size_t before = status_bytes("VmRSS");

    // Two gigabytes in four typed arrays (zeroed when made, so touched to the last
    // byte), an array grown element by element (moved as it grows) and three
    // million small objects, all still reachable when the script is done: the
    // engine frees none of it, so only the end of the evaluation can give it back.
    auto large =
        evaluate("globalThis.parts = [];"
                 "for (let i = 0; i < 4; i++) { parts.push(new Uint8Array(512 * 2 ** 20)); parts[i][i] = i + 1 }"
                 "globalThis.grown = []; for (let i = 0; i < 2000000; i++) grown.push(i);"
                 "globalThis.objects = []; for (let i = 0; i < 3000000; i++) objects.push({i});"
                 "[parts.reduce((sum, part, i) => sum + part[i], 0), grown.length, objects[2999999].i]");
    ASSERT_TRUE(large.ok()) << large.error();
    EXPECT_EQ(large.value(), JsonValue::array({10, 2000000, 2999999}));
    EXPECT_GE(status_bytes("VmHWM"), before + 2048 * mib);
    const std::size_t shadow = sanitizer_shadow(status_bytes("VmHWM") - before);
    EXPECT_LE(status_bytes("VmRSS"), before + shadow + 16 * mib) << "the script's memory stayed with the process";

    auto next = evaluate(pristine_check);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(next.value(), pristine);
}
