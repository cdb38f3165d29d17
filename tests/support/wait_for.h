#pragma once

#include <chrono>
#include <thread>

namespace fenmarlo::testing {

// Polls until `condition` holds or `timeout` has passed; true when it held. The
// timeouts are generous on purpose: the machine running the tests may be slow.
template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace fenmarlo::testing
