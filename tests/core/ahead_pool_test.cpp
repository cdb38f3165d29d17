#include "engine/ahead_pool.h"

#include "wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace fenmarlo;
using namespace fenmarlo::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds patience = 60s;

// What the pool's make and free functions (plain functions) did, for one test at
// a time. Freeing on a helper can be held at a gate the test opens.
struct Ledger {
    std::mutex mutex;
    std::condition_variable gate_opened;
    int next_number = 0;
    int failures_left = 0;
    std::multiset<int> freed;
    std::set<std::thread::id> freeing_threads;
    bool gate_open = true;
    std::atomic<int> waiting_at_gate{0};
    std::thread::id test_thread;

    void reset() {
        std::lock_guard lock(mutex);
        next_number = 0;
        failures_left = 0;
        freed.clear();
        freeing_threads.clear();
        gate_open = true;
        test_thread = std::this_thread::get_id();
    }
    void set_gate(bool open) {
        {
            std::lock_guard lock(mutex);
            gate_open = open;
        }
        gate_opened.notify_all();
    }
    int made() {
        std::lock_guard lock(mutex);
        return next_number;
    }
    std::multiset<int> freed_items() {
        std::lock_guard lock(mutex);
        return freed;
    }
};
Ledger ledger;

struct Numbered {
    int number;
};

Numbered* make_numbered() {
    std::lock_guard lock(ledger.mutex);
    if (ledger.failures_left > 0) {
        --ledger.failures_left;
        return nullptr;
    }
    return new Numbered{ledger.next_number++};
}

void free_numbered(Numbered* item) {
    std::unique_lock lock(ledger.mutex);
    auto gate_closed_for_me = [] { return !ledger.gate_open && std::this_thread::get_id() != ledger.test_thread; };
    if (gate_closed_for_me()) {
        ++ledger.waiting_at_gate;
        ledger.gate_opened.wait(lock, [&] { return !gate_closed_for_me(); });
        --ledger.waiting_at_gate;
    }
    ledger.freed.insert(item->number);
    ledger.freeing_threads.insert(std::this_thread::get_id());
    delete item;
}

using NumberPool = AheadPool<Numbered>;
constexpr NumberPool::Options two_helpers{.capacity = 4, .helpers = 2};

class AheadPoolTest : public ::testing::Test {
protected:
    void SetUp() override { ledger.reset(); }
};

} // namespace

TEST_F(AheadPoolTest, MakesAheadUpToItsCapacityAndHandsEachItemOutOnce)
{
    NumberPool pool(make_numbered, free_numbered, two_helpers);
    // The first take starts the helpers and finds nothing made yet.
    EXPECT_EQ(pool.take(), nullptr);
    ASSERT_TRUE(wait_for([&] { return pool.counts().ready == 4; }, patience));
    // Making stops at the capacity: nothing is made beyond it while nobody takes.
    EXPECT_EQ(ledger.made(), 4);

    std::set<int> handed_out;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(wait_for([&] { return pool.counts().ready > 0; }, patience));
        Numbered* item = pool.take();
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(handed_out.insert(item->number).second) << "handed out twice: " << item->number;
        pool.retire(item);
    }
    auto counts = pool.counts();
    EXPECT_EQ(counts.taken_ready, 20u);
    EXPECT_EQ(counts.taken_none, 1u);

    // Going, the pool frees what it made and what came back, each once.
    pool.shut_down();
    std::multiset<int> all_made;
    for (int i = 0; i < ledger.made(); ++i)
        all_made.insert(i);
    EXPECT_EQ(ledger.freed_items(), all_made);
}

TEST_F(AheadPoolTest, CallerFreesItsItemWhenTheHelpersAreBehind)
{
    NumberPool pool(make_numbered, free_numbered, two_helpers);
    (void)pool.take();
    std::vector<Numbered*> taken;
    while (taken.size() < 7) {
        ASSERT_TRUE(wait_for([&] { return pool.counts().ready > 0; }, patience));
        taken.push_back(pool.take());
    }
    ledger.set_gate(false);
    // Both helpers held at the gate with an item each, then the queue of four
    // filled: the seventh is freed by its caller, at once.
    pool.retire(taken[0]);
    pool.retire(taken[1]);
    ASSERT_TRUE(wait_for([&] { return ledger.waiting_at_gate == 2; }, patience));
    for (int i = 2; i < 6; ++i)
        pool.retire(taken[i]);
    EXPECT_EQ(pool.counts().freed_by_caller, 0u);
    const int last = taken[6]->number;
    pool.retire(taken[6]);
    EXPECT_EQ(pool.counts().freed_by_caller, 1u);
    EXPECT_EQ(ledger.freed_items(), std::multiset<int>{last});

    ledger.set_gate(true);
    pool.shut_down();
    EXPECT_EQ(ledger.freed_items().size(), static_cast<std::size_t>(ledger.made()));
    EXPECT_GT(ledger.freeing_threads.size(), 1u) << "the helpers freed nothing";
}

TEST_F(AheadPoolTest, FailedMakeDoesNotStopTheHelpers)
{
    {
        std::lock_guard lock(ledger.mutex);
        ledger.failures_left = 1;
    }
    NumberPool pool(make_numbered, free_numbered, {.capacity = 3, .helpers = 1});
    // Takes come back to the one helper after its failure; one of them finds an
    // item.
    ASSERT_TRUE(wait_for([&] {
        Numbered* item = pool.take();
        if (item)
            pool.retire(item);
        return item != nullptr;
    }, patience));
    pool.shut_down();
    EXPECT_EQ(ledger.freed_items().size(), static_cast<std::size_t>(ledger.made()));
}

TEST_F(AheadPoolTest, AfterShutDownEverythingIsTheCallersOwn)
{
    NumberPool pool(make_numbered, free_numbered, two_helpers);
    (void)pool.take();
    ASSERT_TRUE(wait_for([&] { return pool.counts().ready == 4; }, patience));
    pool.shut_down();
    EXPECT_EQ(ledger.freed_items().size(), 4u);
    EXPECT_EQ(pool.take(), nullptr);
    pool.retire(new Numbered{99});
    EXPECT_EQ(ledger.freed_items().count(99), 1u);
    EXPECT_EQ(pool.counts().freed_by_caller, 1u);
}
