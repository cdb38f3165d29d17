#include "kvstore/store_text.h"

#include "json/json_scan.h"

namespace fenmarlo {

namespace {

std::optional<StoredValues> read_whole(std::string_view text)
{
    auto parsed = json_parse_text(text, store_file_max_depth);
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
    // The object is one level; its members may nest one less.
    constexpr std::size_t member_depth = store_file_max_depth - 1;
    JsonObjectScan scan(file.text);
    StoredValues values;
    while (scan.next()) {
        StoredValuePtr value;
        if (auto reader = readers.find(scan.key()); reader != readers.end()) {
            auto read = reader->second({.text = scan.value_text(), .file = file.owner, .max_depth = member_depth});
            if (read.value) {
                value = std::move(read.value);
                scan.take_value(read.length);
            }
        }
        if (!value) {
            auto text = scan.skip_value();
            if (!text)
                return std::nullopt;
            auto parsed = json_parse_text(*text, member_depth);
            if (!parsed)
                return std::nullopt;
            value = std::make_shared<const JsonStoredValue>(std::move(parsed).value());
        }
        if (!values.emplace(scan.key(), std::move(value)).second)
            return std::nullopt;
    }
    if (scan.failed() || !json_blank(file.text.substr(scan.end())))
        return std::nullopt;
    return values;
}

} // namespace

std::optional<StoredValues> read_store_file_text(const StoreFileText& file, const StoredValueReaders& readers)
{
    if (auto values = read_by_member(file, readers))
        return values;
    return read_whole(file.text);
}

namespace {

// Pieces of a save go out at about this size, through one buffer per thread that
// each save reuses: memory fresh from the system costs more than the writing.
constexpr std::size_t save_piece_bytes = std::size_t(1) << 20;

void append_store_file_text(const StoredValues& values, FileTextOut& out)
{
    if (values.empty()) {
        out.text() += "{}";
        return;
    }
    out.text() += "{\n";
    bool first = true;
    for (const auto& [key, value] : values) {
        if (!first)
            out.text() += ",\n";
        first = false;
        out.text() += "  ";
        json_append_string(out.text(), key);
        out.text() += ": ";
        value->append_file_text(out, 1);
        out.checkpoint();
    }
    out.text() += "\n}";
}

} // namespace

std::string store_file_text(const StoredValues& values)
{
    std::string text;
    FileTextOut out(text);
    append_store_file_text(values, out);
    return text;
}

Result<void> write_store_file_text(
    const StoredValues& values, const std::function<Result<void>(std::string_view piece)>& write)
{
    thread_local std::string buffer;
    buffer.clear();
    buffer.reserve(save_piece_bytes + save_piece_bytes / 4);
    Result<void> written;
    auto spill = [&](std::string_view piece) {
        if (written.ok())
            written = write(piece);
    };
    FileTextOut out(buffer, spill, save_piece_bytes);
    append_store_file_text(values, out);
    spill(buffer);
    buffer.clear();
    return written;
}

} // namespace fenmarlo
