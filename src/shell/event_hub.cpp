/*
 * Implements EventHub's queue behind one mutex. push queues an event only when its name has a
 * listener, and merges it into a waiting event with the same name and coalesce key. It returns
 * true only when a wake-up is newly needed. next pops the front event and marks it in flight.
 * taken clears that mark, but only for the current generation, and reports whether more events
 * wait. reset bumps the generation, so a late taken() or current() from a replaced page's delivery
 * has no effect. listen re-queues a retained event of its name.
 */
#include "event_hub.h"

#include <utility>

namespace fenmarlo::shell {

std::uint64_t EventHub::listen(std::string name)
{
    std::lock_guard lock(m_mutex);
    auto id = m_next_id++;
    // The retained event is copied into the queue on every listen to that name, a second
    // listener's included, and without coalescing.
    if (auto retained = m_retained.find(name); retained != m_retained.end())
        m_queue.push_back(retained->second);
    m_listeners[std::move(name)].insert(id);
    return id;
}

void EventHub::retain(PageEvent event)
{
    std::lock_guard lock(m_mutex);
    std::string name = event.name;
    // The name is copied before `event` is moved into the map; insert_or_assign drops any earlier
    // event of that name.
    m_retained.insert_or_assign(std::move(name), std::move(event));
}

void EventHub::release(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_retained.find(name); it != m_retained.end())
        m_retained.erase(it);
}

bool EventHub::unlisten(std::string_view name, std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_listeners.find(name);
    // False for an unknown name or an id not listening to it.
    if (it == m_listeners.end() || it->second.erase(id) == 0)
        return false;
    if (it->second.empty()) {
        m_listeners.erase(it);
        // Waiting events of that name have no one left to hear them.
        std::erase_if(m_queue, [&](const PageEvent& event) { return event.name == name; });
    }
    return true;
}

void EventHub::reset()
{
    std::lock_guard lock(m_mutex);
    m_listeners.clear();
    m_queue.clear();
    // Clearing the mark lets next() hand the new page its first event even if the old page never
    // answered; `m_wake_pending` is left as it is.
    m_in_flight = false;
    ++m_generation;
}

bool EventHub::push(PageEvent event)
{
    // The payload an event replaces is let go after the lock: it may hold the last
    // reference to a finished run's text.
    std::optional<EventPayload> replaced;
    // `replaced` is declared before the lock_guard, so it is destroyed after the mutex is
    // unlocked.
    std::lock_guard lock(m_mutex);
    ++m_stats.pushed;
    if (m_listeners.find(event.name) == m_listeners.end()) {
        ++m_stats.dropped_unheard;
        return false;
    }
    if (!event.coalesce_key.empty()) {
        for (auto& waiting : m_queue) {
            // Only queued events are compared; one already handed out is no longer in the queue,
            // so a newer event waits behind it. A replacement keeps the older event's place in the
            // queue.
            if (waiting.coalesce_key == event.coalesce_key && waiting.name == event.name) {
                replaced.emplace(std::exchange(waiting.payload, std::move(event.payload)));
                ++m_stats.replaced;
                return false;
            }
        }
    }
    m_queue.push_back(std::move(event));
    // While an event is in flight, the caller of taken() goes on to the next one, so no wake-up is
    // asked for.
    if (m_in_flight || m_wake_pending)
        return false;
    m_wake_pending = true;
    return true;
}

std::optional<EventHub::Outgoing> EventHub::next()
{
    std::lock_guard lock(m_mutex);
    // Cleared even when nothing is handed out, so that a later push asks for a new wake-up.
    m_wake_pending = false;
    if (m_in_flight || m_queue.empty())
        return std::nullopt;
    Outgoing out{std::move(m_queue.front()), m_generation};
    m_queue.pop_front();
    m_in_flight = true;
    return out;
}

bool EventHub::taken(std::uint64_t generation)
{
    std::lock_guard lock(m_mutex);
    // A stale generation leaves the in-flight mark alone; reset already cleared it.
    if (generation != m_generation)
        return false;
    m_in_flight = false;
    ++m_stats.delivered;
    return !m_queue.empty();
}

bool EventHub::current(std::uint64_t generation) const
{
    std::lock_guard lock(m_mutex);
    return generation == m_generation;
}

std::size_t EventHub::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

EventHubStats EventHub::stats() const
{
    std::lock_guard lock(m_mutex);
    return m_stats;
}

} // namespace fenmarlo::shell
