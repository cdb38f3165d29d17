#pragma once

// Things that are costly to make and to free, made ahead of need by helper threads
// and freed by them after use, so that neither cost falls on the thread that needs
// one. Each item is handed out once and comes back only to be freed: nothing is
// ever handed out twice.
//
// The memory stays bounded: at most `capacity` items wait to be taken and as many
// to be freed (beyond that the caller frees its item itself), plus one in the
// hands of each helper. A caller never waits for a helper: when none is ready,
// take() gives nothing and the caller makes its own. The helpers run at the
// lowest priority, on cores that nothing else wants, so the hand-over is free of
// locks: a helper put aside by a busy machine never holds up a caller.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace fenmarlo {

struct AheadPoolCounts {
    std::size_t ready = 0;             // made and waiting to be taken
    std::uint64_t taken_ready = 0;     // take() calls that got a made item
    std::uint64_t taken_none = 0;      // take() calls that got nothing
    std::uint64_t freed_by_caller = 0; // retire() calls that freed on the caller's thread
};

namespace detail {
void lower_to_idle_priority();
}

template <typename Item>
class AheadPool {
public:
    // `make` gives null when it fails (the caller then tries for itself, which
    // reports the failure); `free` is called once for every item made.
    using Make = Item* (*)();
    using Free = void (*)(Item*);
    struct Options {
        std::size_t capacity;
        std::size_t helpers;
    };

    AheadPool(Make make, Free free, Options options)
        : m_make(make), m_free(free), m_capacity(options.capacity), m_helper_count(options.helpers),
          m_ready(std::make_unique<Slot[]>(options.capacity)),
          m_retired(std::make_unique<Slot[]>(options.capacity)) {}
    ~AheadPool() { shut_down(); }
    AheadPool(const AheadPool&) = delete;
    AheadPool& operator=(const AheadPool&) = delete;

    // A made item, or null. The first call starts the helpers.
    Item* take()
    {
        Item* item = take_from(m_ready);
        if (!m_started.load(std::memory_order_acquire))
            start_helpers();
        if (item) {
            m_reserved.fetch_sub(1);
            m_taken_ready.fetch_add(1, std::memory_order_relaxed);
        } else {
            m_taken_none.fetch_add(1, std::memory_order_relaxed);
        }
        // A failed make stops the refill until the next take, so that an exhausted
        // allocator is tried once per need rather than in a loop.
        m_refill_paused.store(false);
        wake_helper();
        return item;
    }

    // Hands a used item back to be freed, by a helper when one can take it.
    void retire(Item* item)
    {
        if (m_running_helpers.load() == 0 || m_stopping.load() || !put_into(m_retired, item)) {
            m_freed_by_caller.fetch_add(1, std::memory_order_relaxed);
            m_free(item);
            return;
        }
        wake_helper();
    }

    // Stops and joins the helpers and frees every item the pool holds. Afterwards
    // take() gives nothing and retire() frees at once. Must not run on a helper.
    void shut_down()
    {
        std::vector<std::thread> helpers;
        {
            std::lock_guard lock(m_lifecycle);
            m_stopping.store(true);
            m_started.store(true);
            helpers = std::move(m_helpers);
        }
        m_work.fetch_add(1);
        m_work.notify_all();
        for (auto& helper : helpers)
            helper.join();
        for (Slot* slots : {m_ready.get(), m_retired.get()}) {
            for (std::size_t i = 0; i < m_capacity; ++i) {
                if (Item* item = slots[i].exchange(nullptr))
                    m_free(item);
            }
        }
    }

    AheadPoolCounts counts() const
    {
        std::size_t ready = 0;
        for (std::size_t i = 0; i < m_capacity; ++i)
            ready += m_ready[i].load() != nullptr;
        return AheadPoolCounts{.ready = ready,
                               .taken_ready = m_taken_ready.load(std::memory_order_relaxed),
                               .taken_none = m_taken_none.load(std::memory_order_relaxed),
                               .freed_by_caller = m_freed_by_caller.load(std::memory_order_relaxed)};
    }

private:
    using Slot = std::atomic<Item*>;

    static Item* take_from_slots(Slot* slots, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            if (slots[i].load() != nullptr) {
                if (Item* item = slots[i].exchange(nullptr))
                    return item;
            }
        }
        return nullptr;
    }
    Item* take_from(const std::unique_ptr<Slot[]>& slots) { return take_from_slots(slots.get(), m_capacity); }

    // False when every slot is full. An item put in after shut_down() emptied the
    // slots is taken back out and freed here (by whoever finds it first), so that
    // nothing stays behind.
    bool put_into(const std::unique_ptr<Slot[]>& slots, Item* item)
    {
        for (std::size_t i = 0; i < m_capacity; ++i) {
            Item* empty = nullptr;
            if (slots[i].compare_exchange_strong(empty, item)) {
                if (m_stopping.load()) {
                    if (Item* left = slots[i].exchange(nullptr))
                        m_free(left);
                }
                return true;
            }
        }
        return false;
    }

    void start_helpers()
    {
        std::lock_guard lock(m_lifecycle);
        if (m_started.load())
            return;
        for (std::size_t i = 0; i < m_helper_count; ++i) {
            try {
                m_helpers.emplace_back([this] { help(); });
            } catch (const std::system_error&) {
                break; // fewer helpers (or none: every item is the caller's)
            }
        }
        m_running_helpers.store(m_helpers.size());
        m_started.store(true, std::memory_order_release);
    }

    void wake_helper()
    {
        m_work.fetch_add(1);
        m_work.notify_one();
    }

    // A place among the ready items for one about to be made; false when they are
    // all ready or being made.
    bool reserve()
    {
        if (m_refill_paused.load())
            return false;
        std::size_t reserved = m_reserved.load();
        while (reserved < m_capacity) {
            if (m_reserved.compare_exchange_weak(reserved, reserved + 1))
                return true;
        }
        return false;
    }

    // Freeing comes first, so that what waits to be freed never piles up while
    // items are being made.
    void help()
    {
        detail::lower_to_idle_priority();
        for (;;) {
            // Read before looking for work: whatever is added after the look
            // changes it, so the wait below cannot miss it.
            const std::uint32_t seen = m_work.load();
            if (m_stopping.load())
                return;
            if (Item* retired = take_from(m_retired)) {
                m_free(retired);
                continue;
            }
            if (!reserve()) {
                m_work.wait(seen);
                continue;
            }
            Item* made = m_make();
            if (!made) {
                m_reserved.fetch_sub(1);
                m_refill_paused.store(true);
                continue;
            }
            // The reservation keeps a slot free for it.
            put_into(m_ready, made);
        }
    }

    const Make m_make;
    const Free m_free;
    const std::size_t m_capacity;
    const std::size_t m_helper_count;

    std::unique_ptr<Slot[]> m_ready;
    std::unique_ptr<Slot[]> m_retired;
    std::atomic<std::size_t> m_reserved{0}; // ready items and items being made
    std::atomic<std::uint32_t> m_work{0};   // changes when there may be work, or to stop
    std::atomic<bool> m_refill_paused{false};
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<std::size_t> m_running_helpers{0};

    std::mutex m_lifecycle; // starting and stopping the helpers
    std::vector<std::thread> m_helpers;

    std::atomic<std::uint64_t> m_taken_ready{0};
    std::atomic<std::uint64_t> m_taken_none{0};
    std::atomic<std::uint64_t> m_freed_by_caller{0};
};

} // namespace fenmarlo
