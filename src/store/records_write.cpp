// The two written forms of the records and their diagnostic texts.
//
// Reply form: one growing text buffer, fields in declaration order, nothing built
// on the way. Store form: a JsonValue, whose objects order their keys by bytes on
// their own. Both write the same members with the same values.

#include "store/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace fenmarlo {

namespace {

// Every overload is declared up front: the templates call each other for nested
// types (an optional list of records), and lookup at instantiation would not find
// later ones in this unnamed namespace.
template <typename T> void append_text(std::string& out, const std::optional<T>& value);
template <typename T> void append_text(std::string& out, const std::vector<T>& list);
template <typename T> void append_text(std::string& out, const std::unordered_map<std::string, T>& map);
template <typename T> JsonValue store_value(const std::optional<T>& value);
template <typename T> JsonValue store_value(const std::vector<T>& list);
template <typename T> JsonValue store_value(const std::unordered_map<std::string, T>& map);
template <typename T> void append_store(std::string& out, const std::optional<T>& value, std::size_t depth);
template <typename T> void append_store(std::string& out, const std::vector<T>& list, std::size_t depth);
template <typename T>
void append_store(std::string& out, const std::unordered_map<std::string, T>& map, std::size_t depth);
template <typename T> void append_diagnostic(std::string& out, const std::optional<T>& value);
template <typename T> void append_diagnostic(std::string& out, const std::vector<T>& list);
void append_diagnostic(std::string& out, const Tool& tool);

// ---- reply form ----

void append_text(std::string& out, const std::string& text)
{
    json_append_string(out, text);
}
void append_text(std::string& out, double number)
{
    json_append_float(out, number);
}
void append_text(std::string& out, const JsonValue& value)
{
    json_append_compact(out, value);
}

// A uint64_t has at most 20 decimal digits (18446744073709551615), so the 24-byte buffer always
// has room, to_chars cannot run out of space, and its error code is left unchecked.
void append_text(std::string& out, std::uint64_t number)
{
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
    out.append(buf, end);
}

// Picks any record with its own append_json_text, so a nested record (a Node's position, a Flow's
// nodes) writes its object straight into the same buffer rather than building a separate string.
template <typename R>
requires requires(const R& r, std::string& out)
{
    r.append_json_text(out);
}
void append_text(std::string& out, const R& record)
{
    record.append_json_text(out);
}

// An empty optional still writes its key with the value null, e.g. a Tool without description
// gives "description":null; the reader's optional field turns that null back into none.
template <typename T> void append_text(std::string& out, const std::optional<T>& value)
{
    if (value)
        append_text(out, *value);
    else
        out += "null";
}

// Elements are joined by a bare comma with no spaces, e.g. args {"a","b"} gives ["a","b"].
template <typename T> void append_text(std::string& out, const std::vector<T>& list)
{
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ',';
        append_text(out, list[i]);
    }
    out += ']';
}

// Members come out in the hash table's iteration order, which is unspecified, so the reply text of
// flows, servers, runs or env may order equal content differently. Keys go through
// json_append_string because here they are data, not our own names.
template <typename T> void append_text(std::string& out, const std::unordered_map<std::string, T>& map)
{
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first)
            out += ',';
        first = false;
        json_append_string(out, key);
        out += ':';
        append_text(out, value);
    }
    out += '}';
}

// Writes `{"k1":v1,"k2":v2}` for the (key, field) pairs in the order given. The
// keys are our own ASCII names, so they need no escaping.
template <typename... T> void append_object(std::string& out, std::pair<std::string_view, const T&>... members)
{
    char separator = '{';
    // The fold over the comma operator calls this once per pair, left to right, so members appear
    // in the order the caller listed them. The first call writes '{' and each later one writes
    // ','.
    auto member = [&](std::string_view key, const auto& value) {
        out += separator;
        separator = ',';
        out += '"';
        out += key;
        out += "\":";
        append_text(out, value);
    };
    (member(members.first, members.second), ...);
    out += '}';
}

// The pair holds a reference to the value, not a copy; every caller passes it straight into
// append_object, store_object, append_store_object or diagnostic_record within the same
// expression, so the value outlives it.
template <typename T> std::pair<std::string_view, const T&> field(std::string_view key, const T& value)
{
    return {key, value};
}

template <typename R> std::string whole_text(const R& record)
{
    std::string out;
    record.append_json_text(out);
    return out;
}

// ---- store form ----

JsonValue store_value(const std::string& text)
{
    return text;
}
JsonValue store_value(const JsonValue& value)
{
    return value;
}
// Kept as an unsigned number, which the reader takes through its number_unsigned case.
JsonValue store_value(std::uint64_t number)
{
    return number;
}

JsonValue store_value(double number)
{
    // The same null the reply form writes, so both forms hold the same values.
    if (!std::isfinite(number))
        return nullptr;
    return number;
}

template <typename R>
requires requires(const R& r)
{
    r.to_json_value();
}
JsonValue store_value(const R& record)
{
    return record.to_json_value();
}

// Same null as the reply form, so both forms hold the same values for a missing optional.
template <typename T> JsonValue store_value(const std::optional<T>& value)
{
    if (!value)
        return nullptr;
    return store_value(*value);
}

template <typename T> JsonValue store_value(const std::vector<T>& list)
{
    JsonValue array = JsonValue::array();
    auto& elements = array.get_ref<JsonValue::array_t&>();
    elements.reserve(list.size());
    for (const auto& element : list)
        elements.push_back(store_value(element));
    return array;
}

// The source map's keys are unique, so each emplace inserts; the object orders the keys itself, so
// the hash order of the map does not reach the store form.
template <typename T> JsonValue store_value(const std::unordered_map<std::string, T>& map)
{
    JsonValue object = JsonValue::object();
    auto& members = object.get_ref<JsonValue::object_t&>();
    for (const auto& [key, value] : map)
        members.emplace(key, store_value(value));
    return object;
}

// The order of the pairs does not matter here, since the object sorts its keys; the records pass
// them in declaration order like the reply form.
template <typename... T> JsonValue store_object(std::pair<std::string_view, const T&>... members)
{
    JsonValue object = JsonValue::object();
    auto& map = object.get_ref<JsonValue::object_t&>();
    (map.emplace(std::string(members.first), store_value(members.second)), ...);
    return object;
}

// ---- store text ----
// What json_append_pretty writes for the store form, without building it. The
// record writers below list their members in byte order of the keys by hand, as
// the store form's objects order them; the record tests compare the two.

void append_indent(std::string& out, std::size_t depth)
{
    // Two spaces per level, e.g. depth 2 gives four spaces.
    out.append(depth * 2, ' ');
}

// Scalars fit on one line, so they ignore the depth.
void append_store(std::string& out, const std::string& text, std::size_t)
{
    json_append_string(out, text);
}
void append_store(std::string& out, double number, std::size_t)
{
    json_append_float(out, number);
}
void append_store(std::string& out, std::uint64_t number, std::size_t)
{
    append_text(out, number);
}
// Passing the current depth lets a free-form value's nested lines line up with the record around
// it.
void append_store(std::string& out, const JsonValue& value, std::size_t depth)
{
    json_append_pretty(out, value, depth);
}

template <typename R>
requires requires(const R& r, std::string& out)
{
    r.append_store_text(out, 0);
}
void append_store(std::string& out, const R& record, std::size_t depth)
{
    record.append_store_text(out, depth);
}

template <typename T> void append_store(std::string& out, const std::optional<T>& value, std::size_t depth)
{
    if (value)
        append_store(out, *value, depth);
    else
        out += "null";
}

// The caller has already written the indent before the opening bracket; this writes each element's
// indent itself. Example at depth 1 with two elements: "[\n", four spaces, first, ",\n", four
// spaces, second, "\n", two spaces, "]". An empty list stays "[]" on one line.
template <typename T> void append_store(std::string& out, const std::vector<T>& list, std::size_t depth)
{
    if (list.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ",\n";
        append_indent(out, depth + 1);
        append_store(out, list[i], depth + 1);
    }
    out += '\n';
    append_indent(out, depth);
    out += ']';
}

template <typename T>
void append_store(std::string& out, const std::unordered_map<std::string, T>& map, std::size_t depth)
{
    if (map.empty()) {
        out += "{}";
        return;
    }
    // Pointers to the entries are sorted instead of copies; std::string's operator< compares
    // through char_traits<char>, which orders chars as unsigned bytes, giving the byte order of
    // the store form's keys.
    std::vector<const typename std::unordered_map<std::string, T>::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += "{\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i)
            out += ",\n";
        append_indent(out, depth + 1);
        json_append_string(out, entries[i]->first);
        out += ": ";
        append_store(out, entries[i]->second, depth + 1);
    }
    out += '\n';
    append_indent(out, depth);
    out += '}';
}

// The members must come in byte order of their keys (our own ASCII names).
template <typename... T>
void append_store_object(std::string& out, std::size_t depth, std::pair<std::string_view, const T&>... members)
{
    // Unlike the reply form, a key is followed by ": " and each member has a line of its own. No
    // record has zero members, so the opening "{\n" is always written.
    const char* separator = "{\n";
    auto member = [&](std::string_view key, const auto& value) {
        out += separator;
        separator = ",\n";
        append_indent(out, depth + 1);
        out += '"';
        out += key;
        out += "\": ";
        append_store(out, value, depth + 1);
    };
    (member(members.first, members.second), ...);
    out += '\n';
    append_indent(out, depth);
    out += '}';
}

// ---- diagnostic form ----

void append_diagnostic(std::string& out, const std::string& text)
{
    out += diagnostic_quote(text);
}
void append_diagnostic(std::string& out, const JsonValue& value)
{
    out += json_debug_text(value);
}

// Writes None for an empty optional and Some(...) around a present value.
template <typename T> void append_diagnostic(std::string& out, const std::optional<T>& value)
{
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    append_diagnostic(out, *value);
    out += ')';
}

template <typename T> void append_diagnostic(std::string& out, const std::vector<T>& list)
{
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ", ";
        append_diagnostic(out, list[i]);
    }
    out += ']';
}

// Only the env map needs this; its entries follow hash order, like the reply form's maps.
void append_diagnostic(std::string& out, const std::unordered_map<std::string, std::string>& map)
{
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first)
            out += ", ";
        first = false;
        out += diagnostic_quote(key);
        out += ": ";
        out += diagnostic_quote(value);
    }
    out += '}';
}

// Lets a server's tool list nest each tool's own "Tool { ... }" text.
void append_diagnostic(std::string& out, const Tool& tool)
{
    out += tool.diagnostic_text();
}

// `Name { field: text, field: text }`
template <typename... T>
std::string diagnostic_record(std::string_view name, std::pair<std::string_view, const T&>... fields)
{
    // E.g. a Tool whose description is none gives Tool { name: ..., description: None,
    // input_schema: ... }, with the fields in the order passed.
    std::string out(name);
    const char* separator = " { ";
    auto entry = [&](std::string_view field_name, const auto& value) {
        out += separator;
        separator = ", ";
        out += field_name;
        out += ": ";
        append_diagnostic(out, value);
    };
    (entry(fields.first, fields.second), ...);
    out += " }";
    return out;
}

} // namespace

// ---- Position ----

void Position::append_json_text(std::string& out) const
{
    // The reply and store forms write the same two keys with the same values; only their layout
    // differs.
    append_object(out, field("x", x), field("y", y));
}

std::string Position::to_json_text() const
{
    return whole_text(*this);
}

JsonValue Position::to_json_value() const
{
    return store_object(field("x", x), field("y", y));
}

void Position::append_store_text(std::string& out, std::size_t depth) const
{
    append_store_object(out, depth, field("x", x), field("y", y));
}

// ---- Node ----

void Node::append_json_text(std::string& out) const
{
    append_object(out, field("id", id), field("position", position), field("type", type), field("data", data));
}

std::string Node::to_json_text() const
{
    return whole_text(*this);
}

JsonValue Node::to_json_value() const
{
    return store_object(field("id", id), field("position", position), field("type", type), field("data", data));
}

void Node::append_store_text(std::string& out, std::size_t depth) const
{
    // Store text lists the keys by hand in byte order (data, id, position, type), matching the
    // sorted object that to_json_value builds from declaration order.
    append_store_object(
        out, depth, field("data", data), field("id", id), field("position", position), field("type", type));
}

// ---- Edge ----

void Edge::append_json_text(std::string& out) const
{
    append_object(out, field("id", id), field("source", source), field("source_handle", source_handle),
        field("target", target), field("target_handle", target_handle));
}

std::string Edge::to_json_text() const
{
    return whole_text(*this);
}

JsonValue Edge::to_json_value() const
{
    return store_object(field("id", id), field("source", source), field("source_handle", source_handle),
        field("target", target), field("target_handle", target_handle));
}

void Edge::append_store_text(std::string& out, std::size_t depth) const
{
    append_store_object(out, depth, field("id", id), field("source", source), field("source_handle", source_handle),
        field("target", target), field("target_handle", target_handle));
}

// ---- Flow ----

void Flow::append_json_text(std::string& out) const
{
    append_object(out, field("name", name), field("nodes", nodes), field("edges", edges));
}

std::string Flow::to_json_text() const
{
    return whole_text(*this);
}

JsonValue Flow::to_json_value() const
{
    return store_object(field("name", name), field("nodes", nodes), field("edges", edges));
}

void Flow::append_store_text(std::string& out, std::size_t depth) const
{
    // Byte order of the keys: edges, name, nodes.
    append_store_object(out, depth, field("edges", edges), field("name", name), field("nodes", nodes));
}

// ---- Tool ----

void Tool::append_json_text(std::string& out) const
{
    // The JSON key is inputSchema, while diagnostic_text names the field input_schema.
    append_object(out, field("name", name), field("description", description), field("inputSchema", input_schema));
}

std::string Tool::to_json_text() const
{
    return whole_text(*this);
}

JsonValue Tool::to_json_value() const
{
    return store_object(field("name", name), field("description", description), field("inputSchema", input_schema));
}

void Tool::append_store_text(std::string& out, std::size_t depth) const
{
    // Byte order: 'd' (description) < 'i' (inputSchema) < 'n' (name). A missing description is
    // written as null.
    append_store_object(
        out, depth, field("description", description), field("inputSchema", input_schema), field("name", name));
}

std::string Tool::diagnostic_text() const
{
    return diagnostic_record(
        "Tool", field("name", name), field("description", description), field("input_schema", input_schema));
}

// ---- Server ----

void Server::append_json_text(std::string& out) const
{
    // Tools that are none write "tools":null, which reads back as none, while an empty list writes
    // [] and reads back as an empty list, so the two stay distinct.
    append_object(out, field("name", name), field("command", command), field("args", args), field("env", env),
        field("tools", tools));
}

std::string Server::to_json_text() const
{
    return whole_text(*this);
}

JsonValue Server::to_json_value() const
{
    return store_object(
        field("name", name), field("command", command), field("args", args), field("env", env), field("tools", tools));
}

void Server::append_store_text(std::string& out, std::size_t depth) const
{
    // Byte order of the keys: args, command, env, name, tools.
    append_store_object(out, depth, field("args", args), field("command", command), field("env", env),
        field("name", name), field("tools", tools));
}

std::string Server::diagnostic_text() const
{
    return diagnostic_record("Server", field("name", name), field("command", command), field("args", args),
        field("env", env), field("tools", tools));
}

// ---- EdgeValue ----

void EdgeValue::append_json_text(std::string& out) const
{
    append_object(out, field("edge_id", edge_id), field("value", value), field("timestamp", timestamp),
        field("sequence", sequence), field("source_node", source_node), field("source_handle", source_handle),
        field("target_node", target_node), field("target_handle", target_handle));
}

std::string EdgeValue::to_json_text() const
{
    return whole_text(*this);
}

JsonValue EdgeValue::to_json_value() const
{
    return store_object(field("edge_id", edge_id), field("value", value), field("timestamp", timestamp),
        field("sequence", sequence), field("source_node", source_node), field("source_handle", source_handle),
        field("target_node", target_node), field("target_handle", target_handle));
}

void EdgeValue::append_store_text(std::string& out, std::size_t depth) const
{
    // Byte order puts source_handle before source_node ('h' < 'n'), target_handle before
    // target_node, and target before timestamp ('a' < 'i'), so value ends the object.
    append_store_object(out, depth, field("edge_id", edge_id), field("sequence", sequence),
        field("source_handle", source_handle), field("source_node", source_node), field("target_handle", target_handle),
        field("target_node", target_node), field("timestamp", timestamp), field("value", value));
}

// ---- Run ----
// `error` is written only when there is one: a run that did not fail reads and
// writes exactly as it did before failures were kept.

void Run::append_json_text(std::string& out) const
{
    // A failed run gets error as a fifth member after edge_values; any other run keeps exactly
    // four.
    if (error)
        append_object(out, field("id", id), field("flow_id", flow_id), field("created_at", created_at),
            field("edge_values", edge_values), field("error", *error));
    else
        append_object(out, field("id", id), field("flow_id", flow_id), field("created_at", created_at),
            field("edge_values", edge_values));
}

std::string Run::to_json_text() const
{
    return whole_text(*this);
}

JsonValue Run::to_json_value() const
{
    // error is added after the four members; the object sorts its keys itself, so it lands between
    // edge_values and flow_id without further work.
    JsonValue value = store_object(
        field("id", id), field("flow_id", flow_id), field("created_at", created_at), field("edge_values", edge_values));
    if (error)
        value["error"] = *error;
    return value;
}

void Run::append_store_text(std::string& out, std::size_t depth) const
{
    // Byte order: created_at, edge_values, error, flow_id, id ("ed" < "er" < "f").
    if (error)
        append_store_object(out, depth, field("created_at", created_at), field("edge_values", edge_values),
            field("error", *error), field("flow_id", flow_id), field("id", id));
    else
        append_store_object(out, depth, field("created_at", created_at), field("edge_values", edge_values),
            field("flow_id", flow_id), field("id", id));
}

// ---- FlowStore ----

FlowStore FlowStore::make_default()
{
    // The named initialisers set all four members, and every map starts empty.
    return FlowStore{.app_version = store_format_version, .flows = {}, .servers = {}, .runs = {}};
}

void FlowStore::append_json_text(std::string& out) const
{
    // The three maps are written in hash order, so two equal stores can give reply texts whose
    // members are ordered differently.
    append_object(
        out, field("app_version", app_version), field("flows", flows), field("servers", servers), field("runs", runs));
}

std::string FlowStore::to_json_text() const
{
    return whole_text(*this);
}

JsonValue FlowStore::to_json_value() const
{
    // The object orders the keys as app_version, flows, runs, servers, and each map's keys inside
    // it in byte order.
    return store_object(
        field("app_version", app_version), field("flows", flows), field("servers", servers), field("runs", runs));
}

} // namespace fenmarlo
