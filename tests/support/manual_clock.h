#pragma once

// A clock for the store service's saver that moves only when the test moves it,
// and tells the test where the saver stands: a test sees that no save came due
// by seeing the saver wait again at the time it set, never by waiting a while.

#include "kvstore/kv_store.h"
#include "wait_for.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace fenmarlo::testing {

class ManualClock final : public SaveClock {
public:
    time_point now() override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    // The saver found nothing due at the current time and waits; a save due now
    // would have come first.
    void wait(
        std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::optional<time_point> deadline) override
    {
        {
            std::lock_guard own(m_mutex);
            if (deadline && m_now >= *deadline)
                return;
            m_waited = Waited{.moves = m_moves, .deadline = deadline};
        }
        // The test's moves do not reach `wake`: the saver looks again at short
        // intervals. The time it sees is still only the test's.
        wake.wait_for(lock, std::chrono::milliseconds(2));
    }

    void advance(std::chrono::milliseconds by)
    {
        std::lock_guard lock(m_mutex);
        m_now += by;
        ++m_moves;
    }

    // Waits (with a generous bound) until the saver has looked at the time as it
    // stands now and waits; the deadline it waits for (none: nothing is due), or
    // the bound's end as a failure.
    std::optional<std::optional<time_point>> saver_waits()
    {
        std::optional<std::optional<time_point>> seen;
        bool waited = wait_for([&] {
            std::lock_guard lock(m_mutex);
            if (!m_waited || m_waited->moves != m_moves)
                return false;
            seen = m_waited->deadline;
            return true;
        });
        if (!waited)
            return std::nullopt;
        return seen;
    }

    // How far a deadline lies from the start of the clock.
    std::chrono::milliseconds since_start(time_point at) const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - time_point{});
    }

private:
    struct Waited {
        std::uint64_t moves;
        std::optional<time_point> deadline;
    };

    std::mutex m_mutex;
    time_point m_now{};
    std::uint64_t m_moves = 0;
    std::optional<Waited> m_waited;
};

} // namespace fenmarlo::testing
