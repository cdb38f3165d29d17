#include "json/json_scan.h"

#include <cstring>

#include "json/json.h"

namespace fenmarlo {

namespace {

constexpr std::size_t none = std::string_view::npos;

bool is_whitespace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

std::size_t skip_whitespace(std::string_view text, std::size_t pos)
{
    while (pos < text.size() && is_whitespace(text[pos]))
        ++pos;
    return pos;
}

// One past the closing quote of the string opening at `pos`.
std::size_t string_end(std::string_view text, std::size_t pos)
{
    const char* data = text.data();
    std::size_t from = pos + 1;
    for (;;) {
        const void* quote = std::memchr(data + from, '"', text.size() - from);
        if (!quote)
            return none;
        auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
        // The quote ends the string unless an odd number of backslashes escapes it.
        std::size_t backslashes = 0;
        while (at - backslashes > pos + 1 && data[at - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return at + 1;
        from = at + 1;
    }
}

// One past the bracket that closes the one opening at `pos`.
std::size_t container_end(std::string_view text, std::size_t pos)
{
    std::size_t depth = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
        switch (text[i]) {
        case '"':
            i = string_end(text, i);
            if (i == none)
                return none;
            --i;
            break;
        case '{':
        case '[': ++depth; break;
        case '}':
        case ']':
            if (--depth == 0)
                return i + 1;
            break;
        default: break;
        }
    }
    return none;
}

// One past the value starting at `pos`, or none when no value can start there.
// A value must start with one of the characters that start JSON values: the
// reader of the value alone would skip a byte-order mark that the whole text
// does not allow there.
std::size_t value_end(std::string_view text, std::size_t pos)
{
    if (pos >= text.size())
        return none;
    char c = text[pos];
    if (c == '"')
        return string_end(text, pos);
    if (c == '{' || c == '[')
        return container_end(text, pos);
    if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
        std::size_t end = pos;
        while (
            end < text.size() && !is_whitespace(text[end]) && text[end] != ',' && text[end] != '}' && text[end] != ']')
            ++end;
        return end;
    }
    return none;
}

// The text of a key, read by the JSON reader unless it is plain printable ASCII.
std::optional<std::string> key_text(std::string_view token)
{
    std::string_view inside = token.substr(1, token.size() - 2);
    bool plain = true;
    for (char c : inside) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain)
        return std::string(inside);
    auto parsed = json_parse_text(token);
    if (!parsed || !parsed->is_string())
        return std::nullopt;
    return std::move(parsed->get_ref<std::string&>());
}

} // namespace

JsonObjectScan::JsonObjectScan(std::string_view text) : m_text(text), m_pos(skip_whitespace(text, 0))
{
    if (m_pos >= text.size() || text[m_pos] != '{')
        m_failed = true;
    else
        ++m_pos;
}

bool JsonObjectScan::fail()
{
    m_failed = true;
    return false;
}

bool JsonObjectScan::next()
{
    if (m_failed || m_ended)
        return false;
    m_pos = skip_whitespace(m_text, m_pos);
    if (m_pos >= m_text.size())
        return fail();
    if (m_text[m_pos] == '}') {
        ++m_pos;
        m_ended = true;
        return false;
    }
    if (!m_first) {
        if (m_text[m_pos] != ',')
            return fail();
        m_pos = skip_whitespace(m_text, m_pos + 1);
    }
    m_first = false;
    if (m_pos >= m_text.size() || m_text[m_pos] != '"')
        return fail();
    std::size_t key_end = string_end(m_text, m_pos);
    if (key_end == none)
        return fail();
    auto key = key_text(m_text.substr(m_pos, key_end - m_pos));
    if (!key)
        return fail();
    m_key = std::move(*key);
    m_pos = skip_whitespace(m_text, key_end);
    if (m_pos >= m_text.size() || m_text[m_pos] != ':')
        return fail();
    m_pos = skip_whitespace(m_text, m_pos + 1);
    return true;
}

void JsonObjectScan::take_value(std::size_t length)
{
    m_pos += length;
}

std::optional<std::string_view> JsonObjectScan::skip_value()
{
    std::size_t end = value_end(m_text, m_pos);
    if (end == none) {
        m_failed = true;
        return std::nullopt;
    }
    std::string_view value = m_text.substr(m_pos, end - m_pos);
    m_pos = end;
    return value;
}

bool json_blank(std::string_view text)
{
    return skip_whitespace(text, 0) == text.size();
}

std::optional<std::vector<JsonMember>> split_json_object_prefix(std::string_view text, std::size_t& end)
{
    JsonObjectScan scan(text);
    std::vector<JsonMember> members;
    while (scan.next()) {
        auto value = scan.skip_value();
        if (!value)
            return std::nullopt;
        members.push_back(JsonMember{.key = scan.key(), .value = *value});
    }
    if (scan.failed())
        return std::nullopt;
    end = scan.end();
    return members;
}

std::optional<std::vector<JsonMember>> split_json_object(std::string_view text)
{
    std::size_t end = 0;
    auto members = split_json_object_prefix(text, end);
    if (!members || !json_blank(text.substr(end)))
        return std::nullopt;
    return members;
}

} // namespace fenmarlo
