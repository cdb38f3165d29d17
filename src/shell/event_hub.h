#pragma once

// Events on their way to a page. The core emits from any thread; the shell hands
// them to the page one at a time, in order, and sends the next once the page has
// taken the previous one. While an event waits, a newer one with the same
// coalesce key replaces it: each run event carries the whole run, so the page
// loses nothing and a fast run cannot pile up more than the page can take. The
// hub never reads a payload: one that is replaced is never put together, and the
// deliverer reads the one it hands to the page.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/event_payload.h"

namespace fenmarlo::shell {

struct PageEvent {
    std::string name;
    EventPayload payload;
    // Empty: never replaced.
    std::string coalesce_key;
};

struct EventHubStats {
    std::uint64_t pushed = 0;
    std::uint64_t replaced = 0;
    std::uint64_t delivered = 0;
    std::uint64_t dropped_unheard = 0;
};

class EventHub {
public:
    // The page's subscriptions (main thread). Ids are unique for the hub's life.
    // A listen to the name of a retained event queues that event (the caller then
    // delivers it).
    std::uint64_t listen(std::string name);
    bool unlisten(std::string_view name, std::uint64_t id);

    // The page was replaced: its subscriptions and waiting events are gone, and an
    // event in flight no longer counts. Retained events stay.
    void reset();

    // Any thread. Keeps `event` for whoever listens to its name from now on, in
    // place of an earlier one of that name, until release(). For a state that
    // lasts (the store cannot be saved) and that a page which subscribes late
    // must still hear of. Sending it to the current listeners is push()'s work.
    void retain(PageEvent event);
    void release(std::string_view name);

    // Any thread. An event nobody listens to is dropped. True when the caller must
    // wake the deliverer (nothing in flight and no wake-up pending yet).
    bool push(PageEvent event);

    struct Outgoing {
        PageEvent event;
        std::uint64_t generation;
    };
    // Main thread: the next event to hand to the page, marked in flight; nothing
    // when the queue is empty or an event is still in flight. Clears the pending
    // wake-up.
    std::optional<Outgoing> next();
    // Main thread: the page took the event of `generation`. True when another
    // event waits.
    bool taken(std::uint64_t generation);

    // Main thread: the page that got the event of `generation` is still there.
    bool current(std::uint64_t generation) const;

    std::size_t waiting() const;
    EventHubStats stats() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> m_listeners;
    std::map<std::string, PageEvent, std::less<>> m_retained;
    std::uint64_t m_next_id = 1;
    std::deque<PageEvent> m_queue;
    bool m_in_flight = false;
    bool m_wake_pending = false;
    std::uint64_t m_generation = 0;
    EventHubStats m_stats;
};

} // namespace fenmarlo::shell
