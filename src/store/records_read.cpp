// Reading records back from a JsonValue.
//
// A reader takes the value over and moves its texts, lists and nested values into
// the record. It fails with exactly one of four texts, the first failure met and
// nothing added, because the page and the store initialisation show or match them
// as they are:
//   invalid type: <description>, expected <what>
//   invalid value: <description>, expected u64
//   invalid length <n>, expected <what>
//   missing field `<key>`

#include "store/records.h"

#include <bitset>
#include <tuple>

namespace fenmarlo {

namespace {

Error invalid_type(const JsonValue& value, std::string_view expected)
{
    std::string text = "invalid type: ";
    text += json_value_description(value);
    text += ", expected ";
    text += expected;
    return make_error(std::move(text));
}

template <typename T> struct IsOptional : std::false_type {
};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {
};

// Field readers, one per field type. Declared up front because they call each
// other for nested types.
Result<void> read_into(std::string& out, JsonValue&& value);
Result<void> read_into(double& out, JsonValue&& value);
Result<void> read_into(std::uint64_t& out, JsonValue&& value);
Result<void> read_into(JsonValue& out, JsonValue&& value);
template <typename T> Result<void> read_into(std::optional<T>& out, JsonValue&& value);
template <typename T> Result<void> read_into(std::vector<T>& out, JsonValue&& value);
template <typename T> Result<void> read_into(std::unordered_map<std::string, T>& out, JsonValue&& value);
template <typename R>
requires requires(JsonValue&& v)
{
    R::from_json_value(std::move(v));
}
Result<void> read_into(R& out, JsonValue&& value);

Result<void> read_into(std::string& out, JsonValue&& value)
{
    if (!value.is_string())
        return invalid_type(value, "a string");
    out = std::move(value.get_ref<std::string&>());
    return {};
}

Result<void> read_into(double& out, JsonValue&& value)
{
    if (!value.is_number())
        return invalid_type(value, "f64");
    out = value.get<double>();
    return {};
}

Result<void> read_into(std::uint64_t& out, JsonValue&& value)
{
    switch (value.type()) {
    case JsonValue::value_t::number_unsigned: out = value.get<std::uint64_t>(); return {};
    case JsonValue::value_t::number_integer: {
        // Text like "-1" parses as signed; a value built in code may hold a
        // non-negative signed integer.
        auto number = value.get<std::int64_t>();
        if (number < 0)
            return make_error("invalid value: " + json_value_description(value) + ", expected u64");
        out = static_cast<std::uint64_t>(number);
        return {};
    }
    default: return invalid_type(value, "u64");
    }
}

Result<void> read_into(JsonValue& out, JsonValue&& value)
{
    out = std::move(value);
    return {};
}

template <typename T> Result<void> read_into(std::optional<T>& out, JsonValue&& value)
{
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    TRY_VOID(read_into(inner, std::move(value)));
    out = std::move(inner);
    return {};
}

template <typename T> Result<void> read_into(std::vector<T>& out, JsonValue&& value)
{
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    auto& elements = value.get_ref<JsonValue::array_t&>();
    std::vector<T> list;
    list.reserve(elements.size());
    for (auto& element : elements) {
        T item{};
        TRY_VOID(read_into(item, std::move(element)));
        list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
}

template <typename T> Result<void> read_into(std::unordered_map<std::string, T>& out, JsonValue&& value)
{
    if (!value.is_object())
        return invalid_type(value, "a map");
    auto& members = value.get_ref<JsonValue::object_t&>();
    std::unordered_map<std::string, T> map;
    map.reserve(members.size());
    // Taking the members out one by one moves the keys too.
    while (!members.empty()) {
        auto member = members.extract(members.begin());
        T item{};
        TRY_VOID(read_into(item, std::move(member.mapped())));
        map.emplace(std::move(member.key()), std::move(item));
    }
    out = std::move(map);
    return {};
}

template <typename R>
requires requires(JsonValue&& v)
{
    R::from_json_value(std::move(v));
}
Result<void> read_into(R& out, JsonValue&& value)
{
    out = TRY(R::from_json_value(std::move(value)));
    return {};
}

// One field of a record: its JSON key and where it lives.
template <typename R, typename T> struct Field {
    std::string_view key;
    T R::*member;
};

template <typename R, typename T> constexpr Field<R, T> field(std::string_view key, T R::*member)
{
    return {key, member};
}

// Calls f(index, field) for each field in order until one returns true; gives
// whether one did.
template <typename Fields, typename F> bool any_field(const Fields& fields, F&& f)
{
    return std::apply(
        [&](const auto&... each) {
            std::size_t index = 0;
            return (f(index++, each) || ...);
        },
        fields);
}

template <typename R, typename Fields> Result<R> read_object(JsonValue::object_t& members, const Fields& fields)
{
    constexpr std::size_t count = std::tuple_size_v<Fields>;
    R record{};
    std::bitset<count> seen;
    std::optional<Error> failure;
    for (auto& entry : members) {
        const std::string& key = entry.first;
        JsonValue& member = entry.second;
        // Keys that match no field are skipped without looking at the value.
        any_field(fields, [&](std::size_t index, const auto& f) {
            if (key != f.key)
                return false;
            seen.set(index);
            auto result = read_into(record.*(f.member), std::move(member));
            if (!result.ok())
                failure = std::move(result).take_error();
            return true;
        });
        if (failure)
            return std::move(*failure);
    }
    any_field(fields, [&](std::size_t index, const auto& f) {
        using T = std::remove_reference_t<decltype(record.*(f.member))>;
        if (seen.test(index) || IsOptional<T>::value)
            return false;
        failure = make_error("missing field `" + std::string(f.key) + "`");
        return true;
    });
    if (failure)
        return std::move(*failure);
    return record;
}

template <typename R, typename Fields>
Result<R> read_array(JsonValue::array_t& elements, const Fields& fields, std::string_view name)
{
    constexpr std::size_t count = std::tuple_size_v<Fields>;
    R record{};
    std::optional<Error> failure;
    any_field(fields, [&](std::size_t index, const auto& f) {
        if (index == elements.size()) {
            failure = make_error("invalid length " + std::to_string(index) + ", expected struct " + std::string(name) +
                " with " + std::to_string(count) + " elements");
            return true;
        }
        auto result = read_into(record.*(f.member), std::move(elements[index]));
        if (!result.ok()) {
            failure = std::move(result).take_error();
            return true;
        }
        return false;
    });
    if (failure)
        return std::move(*failure);
    if (elements.size() > count)
        return make_error("invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array");
    return record;
}

template <typename R, typename Fields>
Result<R> read_record(JsonValue&& value, std::string_view name, const Fields& fields)
{
    if (value.is_object())
        return read_object<R>(value.get_ref<JsonValue::object_t&>(), fields);
    if (value.is_array())
        return read_array<R>(value.get_ref<JsonValue::array_t&>(), fields, name);
    return invalid_type(value, "struct " + std::string(name));
}

const JsonValue null_value;

const JsonValue& member_or_null(const JsonValue& args, std::string_view key)
{
    if (!args.is_object())
        return null_value;
    auto found = args.find(key);
    return found == args.end() ? null_value : *found;
}

} // namespace

Result<Position> Position::from_json_value(JsonValue&& value)
{
    static constexpr auto fields = std::make_tuple(field("x", &Position::x), field("y", &Position::y));
    return read_record<Position>(std::move(value), "Position", fields);
}

Result<Node> Node::from_json_value(JsonValue&& value)
{
    static constexpr auto fields = std::make_tuple(field("id", &Node::id), field("position", &Node::position),
        field("type", &Node::type), field("data", &Node::data));
    return read_record<Node>(std::move(value), "Node", fields);
}

Result<Edge> Edge::from_json_value(JsonValue&& value)
{
    static constexpr auto fields = std::make_tuple(field("id", &Edge::id), field("source", &Edge::source),
        field("source_handle", &Edge::source_handle), field("target", &Edge::target),
        field("target_handle", &Edge::target_handle));
    return read_record<Edge>(std::move(value), "Edge", fields);
}

Result<Flow> Flow::from_json_value(JsonValue&& value)
{
    static constexpr auto fields =
        std::make_tuple(field("name", &Flow::name), field("nodes", &Flow::nodes), field("edges", &Flow::edges));
    return read_record<Flow>(std::move(value), "Flow", fields);
}

Result<Flow> Flow::from_command_argument(const JsonValue& args)
{
    JsonValue copy = member_or_null(args, "flow");
    return from_json_value(std::move(copy));
}

Result<Tool> Tool::from_json_value(JsonValue&& value)
{
    static constexpr auto fields = std::make_tuple(field("name", &Tool::name), field("description", &Tool::description),
        field("inputSchema", &Tool::input_schema));
    return read_record<Tool>(std::move(value), "Tool", fields);
}

Result<std::vector<Tool>> tools_from_json_value(JsonValue&& value)
{
    std::vector<Tool> tools;
    TRY_VOID(read_into(tools, std::move(value)));
    return tools;
}

Result<Server> Server::from_json_value(JsonValue&& value)
{
    static constexpr auto fields = std::make_tuple(field("name", &Server::name), field("command", &Server::command),
        field("args", &Server::args), field("env", &Server::env), field("tools", &Server::tools));
    return read_record<Server>(std::move(value), "Server", fields);
}

Result<Server> Server::from_command_argument(const JsonValue& args)
{
    JsonValue copy = member_or_null(args, "server");
    return from_json_value(std::move(copy));
}

Result<EdgeValue> EdgeValue::from_json_value(JsonValue&& value)
{
    static constexpr auto fields =
        std::make_tuple(field("edge_id", &EdgeValue::edge_id), field("value", &EdgeValue::value),
            field("timestamp", &EdgeValue::timestamp), field("sequence", &EdgeValue::sequence),
            field("source_node", &EdgeValue::source_node), field("source_handle", &EdgeValue::source_handle),
            field("target_node", &EdgeValue::target_node), field("target_handle", &EdgeValue::target_handle));
    return read_record<EdgeValue>(std::move(value), "EdgeValue", fields);
}

Result<Run> Run::from_json_value(JsonValue&& value)
{
    static constexpr auto fields = std::make_tuple(field("id", &Run::id), field("flow_id", &Run::flow_id),
        field("created_at", &Run::created_at), field("edge_values", &Run::edge_values));
    // `error` is optional and only ever written in the object form; the array
    // form stays the four fields it always was.
    static constexpr auto object_fields = std::tuple_cat(fields, std::make_tuple(field("error", &Run::error)));
    if (!value.is_object())
        return read_record<Run>(std::move(value), "Run", fields);
    auto& members = value.get_ref<JsonValue::object_t&>();
    // Newer than the rest of the record, so a store from elsewhere (another
    // build, a hand edit) may hold anything there: what is not a text is passed
    // over like a member the record does not define, rather than costing the
    // whole document.
    if (auto error = members.find("error"); error != members.end() && !error->second.is_string())
        members.erase(error);
    return read_object<Run>(members, object_fields);
}

Result<FlowStore> FlowStore::from_json_value(JsonValue&& value)
{
    static constexpr auto fields = std::make_tuple(field("app_version", &FlowStore::app_version),
        field("flows", &FlowStore::flows), field("servers", &FlowStore::servers), field("runs", &FlowStore::runs));
    return read_record<FlowStore>(std::move(value), "FlowStore", fields);
}

} // namespace fenmarlo
