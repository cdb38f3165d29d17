#pragma once

// The dynamic JSON value of the whole program, and our own text forms of it.
//
// nlohmann::json keeps object members in a std::map, so keys are always in byte
// order. Numbers are held as unsigned, signed or float exactly as the text gave
// them; the writers here never use nlohmann's dump(), whose float and escape forms
// differ from ours.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace fenmarlo {

using JsonValue = nlohmann::json;

// Deepest nesting json_parse_text accepts. Everything that walks a value recurses,
// so bounding the input bounds the stack.
inline constexpr std::size_t json_max_depth = 1000;

// Compact text: no whitespace, keys in byte order, our number and string forms.
std::string json_compact_text(const JsonValue& value);
void json_append_compact(std::string& out, const JsonValue& value);

// The store file's form: two-space indentation, one member or element per line,
// "key": value, {} and [] for empty containers, no final line break.
std::string json_pretty_text(const JsonValue& value);
// The same text for a value nested `depth` levels deep: its inner lines are
// indented for that depth, its first line starts where `out` left off.
void json_append_pretty(std::string& out, const JsonValue& value, std::size_t depth);

// A JSON string literal: quote and backslash escaped, \b \t \n \f \r, other control
// characters as \u00xx (lower-case hex), every other byte as it is.
void json_append_string(std::string& out, std::string_view text);

// Shortest digits that read back as the same double; plain notation for
// 1e-5 <= |v| < 1e16 with at least one digit after the point, otherwise d.ddde-N;
// null when not finite.
void json_append_float(std::string& out, double value);
std::string json_float_text(double value);

// Parses one JSON value (surrounding whitespace allowed). Invalid UTF-8, lone
// surrogate escapes, numbers out of range and nesting deeper than `max_depth`
// are errors with a readable text.
Result<JsonValue> json_parse_text(std::string_view text, std::size_t max_depth = json_max_depth);

// Empties `value` from its leaves up, taking no memory. The JSON library's own
// destructor of an array or object first takes room for a copy of its elements,
// and one that finds none (out of memory) ends the process: a large value that
// may go away because memory ran out goes this way first. Recurses as deep as
// the value nests.
void json_take_apart(JsonValue& value) noexcept;

// The diagnostic text used in log lines: Null, Bool(true), Number(1.5),
// String("x"), Array [..], Object {"k": ..}.
std::string json_debug_text(const JsonValue& value);

// Quoting for diagnostics: "..." with \" \\ \t \r \n \0, other control characters
// as \u{1b}.
std::string diagnostic_quote(std::string_view text);

// `text` made fit for log lines and JSON replies: each byte of ill-formed UTF-8 is
// shown as \xNN. At most `max_characters` characters are kept; such a byte counts
// as one.
std::string utf8_display_text(std::string_view text, std::size_t max_characters = std::string_view::npos);

// How reader errors name an offending value: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string json_value_description(const JsonValue& value);

} // namespace fenmarlo
