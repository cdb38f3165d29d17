#pragma once

// A payload that counts how often its bytes were read, so a test can show that
// an event the page never got was never put together.

#include <atomic>
#include <memory>
#include <string>

#include "base/event_payload.h"

namespace fenmarlo::testing {

class CountingPayload final : public PayloadSource {
public:
    explicit CountingPayload(std::string text) : m_text(std::move(text)) {}

    std::size_t size() const override { return m_text.size(); }
    void append_pieces(std::vector<std::string_view>& out) const override
    {
        ++m_reads;
        out.emplace_back(m_text);
    }

    int reads() const { return m_reads; }

private:
    std::string m_text;
    mutable std::atomic<int> m_reads{0};
};

// The payload to emit and the counter to look at afterwards.
inline std::pair<EventPayload, std::shared_ptr<const CountingPayload>> counting_payload(std::string text)
{
    auto source = std::make_shared<const CountingPayload>(std::move(text));
    return {EventPayload(source), source};
}

} // namespace fenmarlo::testing
