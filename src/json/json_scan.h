#pragma once

// Finding the members of a large JSON object without reading their values, so
// that each value can be read on its own (and several at once).
//
// The scan checks the object's own syntax (braces, keys, colons, commas) and finds
// where each value ends by matching brackets outside strings, or is told by the
// caller, who read the value; it does not check the values. The text is valid JSON
// exactly when the scan succeeds and every value's text is valid JSON on its own,
// so a caller that reads every value with the JSON reader (within the depth left
// at that level) accepts exactly what reading the whole text would.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenmarlo {

// The members of the object at the start of a text, one after the other.
class JsonObjectScan {
public:
    // The object starts the text (whitespace before it allowed); the text may go
    // on after it.
    explicit JsonObjectScan(std::string_view text);

    // Goes to the next member: true with its key and value_text(); false after
    // the last one, or when the text is not an object of this form (failed()).
    // The value before must have been taken or skipped.
    bool next();
    const std::string& key() const { return m_key; }
    // The text from the member's value to the end of the whole text.
    std::string_view value_text() const { return m_text.substr(m_pos); }
    // The value ends `length` bytes into value_text(), as the caller found by
    // reading it.
    void take_value(std::size_t length);
    // The value's text, found by matching brackets; nothing when no value is there.
    std::optional<std::string_view> skip_value();

    bool failed() const { return m_failed; }
    // Once next() has given false without failing: one past the closing brace.
    std::size_t end() const { return m_pos; }

private:
    bool fail();

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::string m_key;
    bool m_first = true;
    bool m_ended = false;
    bool m_failed = false;
};

struct JsonMember {
    std::string key;
    std::string_view value; // the value's text, nothing around it
};

// The members of the object that `text` holds (whitespace around it allowed), in
// the order written, duplicate keys included. Nothing when the text is not an
// object of that form, and also for a few valid forms the scan leaves to the JSON
// reader (a byte-order mark).
std::optional<std::vector<JsonMember>> split_json_object(std::string_view text);

// The same for the object at the start of `text`, with where it ends.
std::optional<std::vector<JsonMember>> split_json_object_prefix(std::string_view text, std::size_t& end);

// Whether the text is only JSON whitespace (or empty).
bool json_blank(std::string_view text);

} // namespace fenmarlo
