#pragma once

// What a node executor receives: one value per target handle id ("input",
// "input-0", ...) of the combination being executed; and the reading of node data
// that the script and tool nodes share.

#include <cstddef>
#include <map>
#include <string>

#include "json/json.h"
#include "base/result.h"

namespace fenmarlo {

using HandleValues = std::map<std::string, JsonValue>;

// A member counts only when `object` is a JSON object holding it as a string.
const std::string* string_member(const JsonValue& object, const char* key);

// The value text of element `index` of a node's `inputs`: for "take_value" the
// value on handle "input-<index>" as compact JSON, for "json_literal" its
// `literalValue` as it stands. Fails with "Missing type for input <index>",
// "Missing value for input <index>", "Missing literalValue for input <index>" or
// "Unknown input type: <type>".
Result<std::string> input_value_text(const JsonValue& element, std::size_t index, const HandleValues& handle_values);

} // namespace fenmarlo
