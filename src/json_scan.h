#pragma once

// Finding the members of a large JSON object without reading their values, so
// that each value can be read on its own (and several at once).
//
// The scan checks the object's own syntax (braces, keys, colons, commas) and finds
// where each value ends by matching brackets outside strings; it does not check
// the values. The text is valid JSON exactly when the scan succeeds and every
// value's text is valid JSON on its own, so a caller that reads every value with
// the JSON reader (within the depth left at that level) accepts exactly what
// reading the whole text would.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenmarlo {

struct JsonMember {
    std::string key;
    std::string_view value; // the value's text, nothing around it
};

// The members of the object that `text` holds (whitespace around it allowed), in
// the order written, duplicate keys included. Nothing when the text is not an
// object of that form, and also for a few valid forms the scan leaves to the JSON
// reader (a byte-order mark).
std::optional<std::vector<JsonMember>> split_json_object(std::string_view text);

} // namespace fenmarlo
