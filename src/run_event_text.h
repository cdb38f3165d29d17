#pragma once

// The reply text of a run that grows one edge value at a time. The run event
// carries the whole run after every value, so writing it afresh each time would
// cost the square of the run's length; this keeps the text written so far and only
// appends the new value.

#include <string>
#include <string_view>

#include "records.h"

namespace fenmarlo {

class RunEventText {
public:
    // Starts from the run as it stands, values included.
    explicit RunEventText(const Run& run);

    void append(const EdgeValue& value);

    // The run's whole reply text (Run::to_json_text) after the values appended so
    // far; valid until the next append.
    std::string_view text() const { return m_text; }

private:
    void append_value(const EdgeValue& value);

    // m_text always holds the complete text; m_suffix is what follows the last
    // edge value ("]}"), taken off and put back around each append.
    std::string m_text;
    std::string m_suffix;
    bool m_has_values = false;
};

} // namespace fenmarlo
