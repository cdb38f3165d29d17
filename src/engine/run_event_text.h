#pragma once

// The reply text of a run that grows one edge value at a time. The run event
// carries the whole run after every value, so writing it afresh each time would
// cost the square of the run's length; this keeps the text written so far and only
// appends the new value. Each event gets a snapshot of that text, which is read
// only if and when the event is delivered, possibly on another thread while the
// run goes on appending.

#include <memory>
#include <string>

#include "engine/append_only_text.h"
#include "base/event_payload.h"
#include "store/records.h"

namespace fenmarlo {

class RunEventText {
public:
    // Starts from the run as it stands, values included.
    explicit RunEventText(const Run& run);

    void append(const EdgeValue& value);

    // The run's whole reply text (Run::to_json_text) after the values appended so
    // far. Later appends do not change it; it may be read on any thread once it has
    // been handed over (see AppendOnlyText for why no lock is needed).
    EventPayload snapshot() const;

private:
    struct Text {
        // Everything up to the end of the last edge value; only ever appended to.
        AppendOnlyText body;
        // What closes the text ("]}"); fixed before the first snapshot.
        std::string suffix;
    };
    class Snapshot;

    std::shared_ptr<Text> m_text = std::make_shared<Text>();
    // One value's text on its way into the body.
    std::string m_value_text;
    bool m_has_values = false;
};

} // namespace fenmarlo
