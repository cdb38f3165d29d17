// A save that runs out of memory is a failed save like any other: reported, and
// tried again by the next save, instead of ending the whole application. The
// allocator of this test program refuses large blocks while a test says so, as a
// machine short of memory refuses the one large block a save needs: the store's
// text. A program of its own, so no other test runs with this allocator.

#include "kvstore/kv_store.h"
#include "temp_dir.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::size_t> refuse_from{SIZE_MAX};

void* allocate(std::size_t size)
{
    if (size >= refuse_from.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

using namespace fenmarlo;
using namespace std::chrono_literals;
using fenmarlo::testing::read_file;
using fenmarlo::testing::TempDir;
using fenmarlo::testing::wait_for;

namespace {

constexpr std::size_t large_block = 1 << 20;

struct Reports {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(std::string text)
    {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(text));
    }
    std::vector<std::string> get()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
};

KvStoreServiceOptions reporting_to(Reports& reports, std::chrono::milliseconds delay)
{
    return {
        .save_delay = delay,
        .max_save_delay = delay,
        // Only the saves the tests ask for.
        .retry_delay = std::chrono::hours(1),
        .on_save_failed = [&reports](std::string_view reason) { reports.add("failed: " + std::string(reason)); },
        .on_save_recovered = [&reports] { reports.add("recovered"); },
    };
}

// Some megabytes of text: the buffer of the file's text is the large block.
JsonValue large_value()
{
    return std::string(8 * large_block, 'x');
}

} // namespace

TEST(SaveOutOfMemory, AFlushThatRunsOutIsReportedAndTheNextOneSaves)
{
    TempDir dir;
    auto file = dir / "store.json";
    Reports reports;
    KvStoreService service(reporting_to(reports, std::chrono::hours(1)));
    auto store = service.open(file).value().store;
    store->set("big", large_value());

    refuse_from = large_block;
    auto failed = service.flush();
    refuse_from = SIZE_MAX;
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Out of memory");
    EXPECT_FALSE(std::filesystem::exists(file));
    // The temporary file the save had begun went with it, not at the next start.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

    EXPECT_TRUE(service.flush().ok());
    EXPECT_EQ(reports.get(), (std::vector<std::string>{"failed: Out of memory", "recovered"}));
    EXPECT_TRUE(read_file(file) == json_pretty_text({{"big", large_value()}}));
}

TEST(SaveOutOfMemory, TheSaverThreadSurvivesIt)
{
    TempDir dir;
    auto file = dir / "store.json";
    Reports reports;
    KvStoreService service(reporting_to(reports, 10ms));
    auto store = service.open(file).value().store;
    JsonValue big = large_value();

    refuse_from = large_block;
    store->set("big", std::move(big));
    bool reported = wait_for([&] { return !reports.get().empty(); });
    refuse_from = SIZE_MAX;
    ASSERT_TRUE(reported);
    EXPECT_EQ(reports.get(), std::vector<std::string>{"failed: Out of memory"});
    EXPECT_FALSE(std::filesystem::exists(file));

    // Retried at the next save.
    store->set("small", 1);
    ASSERT_TRUE(wait_for([&] { return reports.get().size() == 2; }));
    EXPECT_EQ(reports.get().back(), "recovered");
    EXPECT_TRUE(read_file(file) == json_pretty_text({{"big", large_value()}, {"small", 1}}));
}
