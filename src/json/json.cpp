/*
 * Turns JsonValue into text and back. append_compact writes minimal JSON and is the leaf writer
 * for append_pretty and for numbers in append_debug; floats go through json_append_float and
 * strings through json_append_string. json_parse_text feeds nlohmann's SAX parser through
 * BoundedSax, which caps the nesting depth and keeps the error text, and then rejects a NUL byte.
 * diagnostic_quote, utf8_display_text and append_debug produce text for messages rather than JSON.
 */
#include "json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fenmarlo {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_unsigned(std::string& out, std::uint64_t v)
{
    // 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars always has room here.
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), end);
}

void append_signed(std::string& out, std::int64_t v)
{
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), end);
}

void append_compact(std::string& out, const JsonValue& value)
{
    switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded: out += "null"; return;
    case JsonValue::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case JsonValue::value_t::number_integer: append_signed(out, value.get<std::int64_t>()); return;
    case JsonValue::value_t::number_unsigned: append_unsigned(out, value.get<std::uint64_t>()); return;
    case JsonValue::value_t::number_float: json_append_float(out, value.get<double>()); return;
    case JsonValue::value_t::string: json_append_string(out, value.get_ref<const std::string&>()); return;
    case JsonValue::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ',';
            first = false;
            append_compact(out, element);
        }
        out += ']';
        return;
    }
    case JsonValue::value_t::object: {
        out += '{';
        bool first = true;
        // Members come in the order items() gives, so the text follows the JsonValue's own key
        // order.
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ',';
            first = false;
            json_append_string(out, key);
            out += ':';
            append_compact(out, member);
        }
        out += '}';
        return;
    }
    case JsonValue::value_t::binary:
        // Never produced: every value comes from JSON text or from our own code.
        out += "null";
        return;
    }
}

void append_indent(std::string& out, std::size_t depth)
{
    out.append(depth * 2, ' ');
}

void append_pretty(std::string& out, const JsonValue& value, std::size_t depth)
{
    // Empty arrays and objects fall through to append_compact and come out as [] and {} on one
    // line. For example, [1,[]] at depth 0 becomes "[\n  1,\n  []\n]".
    if (value.is_array() && !value.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ",\n";
            first = false;
            append_indent(out, depth + 1);
            append_pretty(out, element, depth + 1);
        }
        out += '\n';
        append_indent(out, depth);
        out += ']';
        return;
    }
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ",\n";
            first = false;
            append_indent(out, depth + 1);
            json_append_string(out, key);
            out += ": ";
            append_pretty(out, member, depth + 1);
        }
        out += '\n';
        append_indent(out, depth);
        out += '}';
        return;
    }
    append_compact(out, value);
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence_length(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    // `text` must not be empty, because byte 0 is read without a check.
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Leads from 0x80 to 0xC1 are continuation bytes or would start overlong two-byte forms, and
    // leads above 0xF4 would go past U+10FFFF, so both give 0.
    if (lead < 0xC2 || lead > 0xF4)
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if (!continuation(i))
            return 0;
    // Byte 1 is in range here because the loop above found it to be a continuation byte. Example:
    // E0 80 80 has the right shape, but its second byte is below 0xA0, so it gives 0.
    unsigned char second = byte(1);
    // Overlong forms, UTF-16 surrogates and code points above U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

// Builds the DOM like nlohmann's own parser, but stops at a nesting depth and keeps
// the error text instead of throwing.
class BoundedSax {
public:
    BoundedSax(JsonValue& root, std::size_t max_depth) : m_dom(root, false), m_max_depth(max_depth) {}

    bool null() { return m_dom.null(); }
    bool boolean(bool v) { return m_dom.boolean(v); }
    bool number_integer(JsonValue::number_integer_t v) { return m_dom.number_integer(v); }
    bool number_unsigned(JsonValue::number_unsigned_t v) { return m_dom.number_unsigned(v); }
    bool number_float(JsonValue::number_float_t v, const JsonValue::string_t& s) { return m_dom.number_float(v, s); }
    bool string(JsonValue::string_t& v) { return m_dom.string(v); }
    bool binary(JsonValue::binary_t& v) { return m_dom.binary(v); }
    bool key(JsonValue::string_t& v) { return m_dom.key(v); }

    bool start_object(std::size_t n)
    {
        if (!enter())
            return false;
        return m_dom.start_object(n);
    }
    bool end_object()
    {
        // Reached only for containers that enter() accepted, since a refused one stops the parse,
        // so the count stays balanced.
        --m_depth;
        return m_dom.end_object();
    }
    bool start_array(std::size_t n)
    {
        if (!enter())
            return false;
        return m_dom.start_array(n);
    }
    bool end_array()
    {
        --m_depth;
        return m_dom.end_array();
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        m_error = e.what();
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (auto close = m_error.find("] "); m_error.starts_with("[json.exception.") && close != std::string::npos)
            m_error.erase(0, close + 2);
        // The parser quotes the bytes it last read, which may be the ill-formed UTF-8
        // that made it fail.
        m_error = utf8_display_text(m_error);
        return false;
    }

    const std::string& error() const { return m_error; }

private:
    bool enter()
    {
        // The depth counts open containers, this one included. With max_depth 2, "[[1]]" passes,
        // but "[[[1]]]" fails at the third bracket with "nesting deeper than 2 levels".
        if (++m_depth > m_max_depth) {
            m_error = "nesting deeper than " + std::to_string(m_max_depth) + " levels";
            // Returning false makes sax_parse stop and return false without calling parse_error,
            // so m_error keeps this text.
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<JsonValue> m_dom;
    std::size_t m_max_depth;
    std::size_t m_depth = 0;
    std::string m_error;
};

void append_debug(std::string& out, const JsonValue& value)
{
    switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
    // Binary values print as Null, like null and discarded ones. Example: {"a":[1,"x"]} gives
    // Object {"a": Array [Number(1), String("x")]}.
    case JsonValue::value_t::binary: out += "Null"; return;
    case JsonValue::value_t::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float:
        out += "Number(";
        append_compact(out, value);
        out += ')';
        return;
    case JsonValue::value_t::string:
        out += "String(";
        out += diagnostic_quote(value.get_ref<const std::string&>());
        out += ')';
        return;
    case JsonValue::value_t::array: {
        out += "Array [";
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ", ";
            first = false;
            append_debug(out, element);
        }
        out += ']';
        return;
    }
    case JsonValue::value_t::object: {
        out += "Object {";
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += diagnostic_quote(key);
            out += ": ";
            append_debug(out, member);
        }
        out += '}';
        return;
    }
    }
}

} // namespace

std::string json_compact_text(const JsonValue& value)
{
    std::string out;
    append_compact(out, value);
    return out;
}

void json_append_compact(std::string& out, const JsonValue& value)
{
    append_compact(out, value);
}

std::string json_pretty_text(const JsonValue& value)
{
    std::string out;
    append_pretty(out, value, 0);
    return out;
}

void json_append_pretty(std::string& out, const JsonValue& value, std::size_t depth)
{
    append_pretty(out, value, depth);
}

void json_append_string(std::string& out, std::string_view text)
{
    out += '"';
    // Runs of bytes that need no escape go in whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        // Only control bytes, the double quote and the backslash are escaped. DEL and every byte
        // from 0x80 up are copied as they are, so UTF-8 text passes through unchanged.
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += hex_digits[byte >> 4];
            out += hex_digits[byte & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void json_append_float(std::string& out, double value)
{
    // NaN and the infinities have no JSON form, so they are written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0.0) {
        // Zero is handled on its own so that its sign shows: negative zero is written -0.0.
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits come from to_chars; only the layout is ours.
    std::array<char, 64> buf{};
    // Scientific form always has one digit before the point and an exponent such as e+03 or e-04,
    // which atoi below reads as 3 or -4. 64 bytes are enough for this text.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));

    bool negative = sci.front() == '-';
    if (negative)
        sci.remove_prefix(1);
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.')
            digits += c;
    int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    // Position of the decimal point counted from the first digit.
    int point = exponent + 1;
    auto length = static_cast<int>(digits.size());

    if (negative)
        out += '-';
    // Examples: 1234.5 gives digits 12345 and exponent 3, so point 4 falls inside the digits and
    // the output is 1234.5. 1e15 has point 16 and gives 1000000000000000.0, while 1e16 has point
    // 17 and gives 1e16. 0.0001 has point -3 and gives 0.0001, while 0.000001 has point -5 and
    // gives 1e-6.
    if (point > 16 || point <= -5) {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exponent);
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= length) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        // A whole number keeps a trailing .0 so that it reads back as a float rather than an
        // integer.
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
}

std::string json_float_text(double value)
{
    std::string out;
    json_append_float(out, value);
    return out;
}

void json_take_apart(JsonValue& value) noexcept
{
    // Empties each container from its back, taking a child apart before removing it, so each
    // element is destroyed only once it holds nothing. The recursion goes as deep as the value is
    // nested. Nothing here allocates, so it can run inside the catch of json_parse_text.
    if (value.is_array()) {
        auto& items = value.get_ref<JsonValue::array_t&>();
        while (!items.empty()) {
            json_take_apart(items.back());
            items.pop_back();
        }
    } else if (value.is_object()) {
        auto& members = value.get_ref<JsonValue::object_t&>();
        while (!members.empty()) {
            auto last = std::prev(members.end());
            json_take_apart(last->second);
            members.erase(last);
        }
    }
}

Result<JsonValue> json_parse_text(std::string_view text, std::size_t max_depth)
{
    JsonValue root;
    BoundedSax sax(root, max_depth);
    bool ok = false;
    try {
        // The final true asks for strict parsing, so anything other than whitespace after the
        // value makes the parse fail.
        ok = JsonValue::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (...) {
        // Out of memory, most likely: what was read so far must not need more to go.
        json_take_apart(root);
        throw;
    }
    if (!ok) {
        // The fallback text covers a parse that stopped without leaving a message.
        if (sax.error().empty())
            return make_error("invalid JSON text");
        return make_error(sax.error());
    }
    // The parser takes a NUL byte for the end of the text, so a value followed by
    // one would read as if nothing followed; a NUL inside a string already fails.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        auto line_start = text.rfind('\n', nul);
        std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n'));
        std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
        return make_error("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
            ": syntax error while parsing value - unexpected NUL byte; expected end of input");
    }
    return root;
}

std::string json_debug_text(const JsonValue& value)
{
    std::string out;
    append_debug(out, value);
    return out;
}

std::string diagnostic_quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", byte);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string json_value_description(const JsonValue& value)
{
    switch (value.type()) {
    case JsonValue::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonValue::value_t::number_integer:
    // Examples: 5 gives integer `5`, and "a" gives string "a".
    case JsonValue::value_t::number_unsigned: return "integer `" + json_compact_text(value) + "`";
    // A float 2 gives floating point `2.0`.
    case JsonValue::value_t::number_float: return "floating point `" + json_float_text(value.get<double>()) + "`";
    case JsonValue::value_t::string: return "string " + diagnostic_quote(value.get_ref<const std::string&>());
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    // Null and every other type, binary and discarded included, are described as null.
    default: return "null";
    }
}

std::string utf8_display_text(std::string_view text, std::size_t max_characters)
{
    std::string out;
    out.reserve(std::min(text.size(), max_characters));
    // max_characters counts characters, each escaped byte as one, and anything beyond the limit is
    // dropped without a mark. Example: "a", byte 0xFF, "b" gives a\xffb.
    for (std::size_t characters = 0; !text.empty() && characters < max_characters; ++characters) {
        std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            auto bad = static_cast<unsigned char>(text.front());
            out += "\\x";
            out += hex_digits[bad >> 4];
            out += hex_digits[bad & 0xF];
            length = 1;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

} // namespace fenmarlo
