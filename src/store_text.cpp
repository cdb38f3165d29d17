/*
 * Reads a store file's text into named stored values, and writes such values back as an indented
 * JSON object. Reading first splits the top-level object and gives each member to the reader
 * registered for its key, or parses it as plain JSON. If splitting fails, or a member fails to
 * parse, or a key repeats, the whole text is parsed instead and each member is kept as JSON.
 */
#include "store_text.h"

#include "json_scan.h"

namespace fenmarlo {

namespace {

std::optional<StoredValues> read_whole(std::string_view text)
{
    auto parsed = json_parse_text(text, store_file_max_depth);
    // Text that fails to parse, or whose top level is not an object, yields nothing.
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    StoredValues values;
    for (auto& [key, value] : parsed->items())
        values.emplace(key, std::make_shared<const JsonStoredValue>(std::move(value)));
    return values;
}

// Each member on its own: nothing when a member's text does not read, or a key
// comes twice, so that the whole text decides those cases.
std::optional<StoredValues> read_by_member(const StoreFileText& file, const StoredValueReaders& readers)
{
    auto members = split_json_object(file.text);
    if (!members)
        return std::nullopt;
    // The object is one level; its members may nest one less.
    constexpr std::size_t member_depth = store_file_max_depth - 1;
    StoredValues values;
    for (const auto& member : *members) {
        StoredValuePtr value;
        if (auto reader = readers.find(member.key); reader != readers.end())
            value = reader->second({.text = member.value, .file = file.owner, .max_depth = member_depth});
        if (!value) {
            auto parsed = json_parse_text(member.value, member_depth);
            if (!parsed)
                return std::nullopt;
            value = std::make_shared<const JsonStoredValue>(std::move(parsed).value());
        }
        if (!values.emplace(member.key, std::move(value)).second)
            return std::nullopt;
    }
    return values;
}

} // namespace

std::optional<StoredValues> read_store_file_text(const StoreFileText& file, const StoredValueReaders& readers)
{
    if (auto values = read_by_member(file, readers))
        return values;
    return read_whole(file.text);
}

std::string store_file_text(const StoredValues& values)
{
    // An empty map gives "{}" rather than braces with an empty line between them.
    if (values.empty())
        return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const auto& [key, value] : values) {
        if (!first)
            out += ",\n";
        first = false;
        out += "  ";
        json_append_string(out, key);
        out += ": ";
        // Level 1 places each value one level inside the object; each member starts on its own
        // two-space-indented line.
        value->append_file_text(out, 1);
    }
    out += "\n}";
    return out;
}

} // namespace fenmarlo
