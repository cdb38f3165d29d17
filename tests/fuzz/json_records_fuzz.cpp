// libFuzzer target: any bytes through the JSON reader, the writers and the record
// readers. It checks what must hold for every input, not just that nothing
// crashes:
// - a parse either gives a value or a non-empty error text that is valid UTF-8;
// - compact and pretty text of a parsed value read back as the same value;
// - a record reader gives one of its four error texts, or a record whose reply
//   form and store form both read back as the same record, and whose store text
//   is the pretty text of its store form;
// - the bytes read as a store file member by member (a current document record
//   by record) give what reading them whole gives: the same values, the same file
//   text, or unreadable both ways.

#include "store/records.h"
#include "kvstore/store_text.h"
#include "store/stored_document.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

using namespace fenmarlo;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail)
{
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check(bool condition, const char* what, std::string_view detail = {})
{
    if (!condition)
        fail(what, detail);
}

JsonValue parse_or_fail(std::string_view text, const char* what)
{
    auto parsed = json_parse_text(text);
    if (!parsed.ok())
        fail(what, parsed.error());
    return std::move(parsed).value();
}

bool is_reader_error(std::string_view text)
{
    return text.starts_with("invalid type: ") || text.starts_with("invalid value: ") ||
        text.starts_with("invalid length ") || (text.starts_with("missing field `") && text.ends_with("`"));
}

template <typename T> void check_read(const Result<T>& read)
{
    if (!read.ok())
        check(is_reader_error(read.error()), "unexpected reader error", read.error());
}

template <typename R> void check_record(const JsonValue& value)
{
    JsonValue copy = value;
    auto read = R::from_json_value(std::move(copy));
    check_read(read);
    if (!read.ok())
        return;
    const R& record = read.value();
    std::string reply = record.to_json_text();
    JsonValue store = record.to_json_value();
    check(parse_or_fail(reply, "reply form does not parse") == store, "reply and store forms differ", reply);

    auto from_reply = R::from_json_value(parse_or_fail(reply, "reply form does not parse"));
    check(from_reply.ok() && from_reply.value() == record, "reply form does not read back", reply);
    // The document's own text is its records' texts put together (checked below).
    if constexpr (!std::is_same_v<R, FlowStore>) {
        for (std::size_t depth : {std::size_t(0), std::size_t(3)}) {
            std::string pretty;
            json_append_pretty(pretty, store, depth);
            std::string written;
            record.append_store_text(written, depth);
            check(written == pretty, "store text is not the pretty store form", written);
        }
    }
    auto from_store = R::from_json_value(std::move(store));
    check(from_store.ok() && from_store.value() == record, "store form does not read back", reply);
}

void check_store_file(std::string_view text)
{
    auto whole = json_parse_text(text, store_file_max_depth);
    StoreFileText file{.owner = nullptr, .text = text};
    auto by_member = read_store_file_text(file, {{"flow-store", read_stored_document}});
    if (!whole.ok() || !whole->is_object()) {
        check(!by_member, "a store file that does not read whole reads by member");
        return;
    }
    check(by_member.has_value(), "a store file that reads whole does not read by member");
    JsonValue values = JsonValue::object();
    for (const auto& [key, value] : *by_member)
        values[key] = value->to_json_value();
    check(values == whole.value(), "store file values differ", text);
    check(store_file_text(*by_member) == json_pretty_text(whole.value()), "store file texts differ", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_store_file(text);
    auto parsed = json_parse_text(text);
    if (!parsed.ok()) {
        check(!parsed.error().empty(), "empty parse error");
        std::string quoted;
        json_append_string(quoted, parsed.error());
        check(json_parse_text(quoted).ok(), "parse error is not valid UTF-8", parsed.error());
        return 0;
    }
    const JsonValue& value = parsed.value();

    std::string compact = json_compact_text(value);
    check(parse_or_fail(compact, "compact text does not parse") == value, "compact text differs", compact);
    check(
        parse_or_fail(json_pretty_text(value), "pretty text does not parse") == value, "pretty text differs", compact);
    (void)json_debug_text(value);
    (void)json_value_description(value);

    check_record<FlowStore>(value);
    check_record<Flow>(value);
    check_record<Server>(value);
    check_record<Run>(value);
    check_record<Tool>(value);
    if (value.is_object()) {
        // The shape of a command's arguments and of a tool-list reply.
        check_read(Flow::from_command_argument(value));
        check_read(Server::from_command_argument(value));
        if (auto tools = value.find("tools"); tools != value.end())
            check_read(tools_from_json_value(JsonValue(*tools)));
    }
    return 0;
}
