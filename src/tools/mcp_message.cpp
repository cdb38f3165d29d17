/*
 * Turns one line from a tool server into a reply, a server request or a notification, and builds
 * the client's request line and its "Method not found" answer. A line is parsed as JSON, then
 * scanned again by a SAX handler that flags repeated keys, since the parsed value keeps only the
 * last one. The message is then tried as a reply, a server request and a notification, in that
 * order, and the first reading that fits is taken. Each reading accepts an object or an array that
 * names members by position.
 */
#include "tools/mcp_message.h"

#include <array>
#include <limits>
#include <set>
#include <vector>

namespace fenmarlo {

namespace {

// JsonValue objects keep one member per key, the last one given; a server line
// that repeats a key is unreadable, so the keys are looked at once more. Only the
// message object itself and its error object matter: inside "result" and "params"
// the last value of a repeated key is the one kept.
class RepeatedKeyFinder {
public:
    bool found() const { return m_found; }

    // Each scalar counts as one element of the container around it; only a message array's count
    // is ever read.
    bool null() { return next_element(); }
    bool boolean(bool) { return next_element(); }
    bool number_integer(JsonValue::number_integer_t) { return next_element(); }
    bool number_unsigned(JsonValue::number_unsigned_t) { return next_element(); }
    bool number_float(JsonValue::number_float_t, const JsonValue::string_t&) { return next_element(); }
    bool string(JsonValue::string_t&) { return next_element(); }
    bool binary(JsonValue::binary_t&) { return next_element(); }
    // Returning false ends the scan early, and found() then reflects only the keys seen before the
    // error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // is_error_position must run before next_element counts this object in its parent. For the
    // third element of a message array, elements is still 2 here. Example: in [1, {},
    // {"code":1,"code":2}] the third value gets Role::error, so its repeated "code" sets m_found.
    bool start_object(std::size_t)
    {
        Role role = Role::other;
        if (m_frames.empty())
            role = Role::message;
        else if (m_frames.size() == 1 && is_error_position())
            role = Role::error;
        next_element();
        m_frames.push_back(Frame{role, {}, {}});
        return true;
    }
    bool start_array(std::size_t)
    {
        next_element();
        // Only the outermost array is a message array; any nested array is Role::other, so keys
        // inside it are never counted.
        m_frames.push_back(Frame{m_frames.empty() ? Role::message_array : Role::other, {}, {}});
        return true;
    }
    bool end_object() { return pop(); }
    bool end_array() { return pop(); }

    // last_key is kept in every frame so is_error_position can see an "error" key. A repeated key
    // outside code, message and data inside an error object is not flagged, because
    // read_error_member ignores it anyway.
    bool key(JsonValue::string_t& name)
    {
        auto& frame = m_frames.back();
        frame.last_key = name;
        bool counted = frame.role == Role::message ||
            (frame.role == Role::error && (name == "code" || name == "message" || name == "data"));
        if (counted && !frame.keys.insert(name).second)
            m_found = true;
        return true;
    }

private:
    enum class Role { message, message_array, error, other };
    struct Frame {
        Role role;
        std::string last_key;
        std::set<std::string> keys;
        std::size_t elements = 0; // values met so far, in an array
    };

    // The value starting now is the error object of the message, given by key or
    // by its position (the third) in a message array.
    bool is_error_position() const
    {
        const Frame& top = m_frames.back();
        return (top.role == Role::message && top.last_key == "error") ||
            (top.role == Role::message_array && top.elements == 2);
    }

    bool next_element()
    {
        if (!m_frames.empty())
            ++m_frames.back().elements;
        return true;
    }

    bool pop()
    {
        m_frames.pop_back();
        return true;
    }

    std::vector<Frame> m_frames;
    bool m_found = false;
};

bool has_repeated_keys(std::string_view line)
{
    RepeatedKeyFinder finder;
    // The final true makes the parse strict: anything after the one value ends it as an error.
    JsonValue::sax_parse(line.begin(), line.end(), &finder, nlohmann::detail::input_format_t::json, true);
    return finder.found();
}

// Only non-negative integers pass. Example: 7 gives 7, while -1, 7.0 (a float) and "7" give
// nothing.
std::optional<std::uint64_t> read_id(const JsonValue& v)
{
    if (v.type() == JsonValue::value_t::number_unsigned)
        return v.get<std::uint64_t>();
    if (v.type() == JsonValue::value_t::number_integer && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Values outside the int32 range fail rather than wrap. Example: 2147483648 is rejected,
// -2147483648 is kept.
std::optional<std::int32_t> read_code(const JsonValue& v)
{
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    if (v.type() == JsonValue::value_t::number_unsigned && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(high))
        return static_cast<std::int32_t>(v.get<std::uint64_t>());
    if (v.type() == JsonValue::value_t::number_integer && v.get<std::int64_t>() >= low && v.get<std::int64_t>() <= high)
        return static_cast<std::int32_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// A JSON null counts the same as a missing member.
std::optional<JsonValue> unless_null(const JsonValue& v)
{
    if (v.is_null())
        return std::nullopt;
    return v;
}

// Fills one member of the error object; false when its value has the wrong kind.
bool read_error_member(std::string_view name, const JsonValue& v, ReplyError& out)
{
    if (name == "code") {
        auto code = read_code(v);
        if (!code)
            return false;
        out.code = *code;
    } else if (name == "message") {
        if (!v.is_string())
            return false;
        out.message = v.get<std::string>();
    } else if (name == "data") {
        // Any kind of value is accepted for data. A name that is none of the three falls through
        // and is ignored.
        out.data = unless_null(v);
    }
    return true;
}

// An array in place of an object names its members by position, in `keys` order;
// it may stop early, but not hold more elements than there are keys. Gives the
// object to read (`v` itself, or the one built in `built`), or null when `v`
// cannot be one.
template <std::size_t N>
const JsonValue* members_by_key(const JsonValue& v, const std::array<std::string_view, N>& keys, JsonValue& built)
{
    if (v.is_object())
        return &v;
    // Example: ["x", 5] read with reply_keys becomes {"id":"x","result":5}. An array longer than
    // the key list is rejected, and an empty one becomes an empty object.
    if (!v.is_array() || v.size() > N)
        return nullptr;
    built = JsonValue::object();
    for (std::size_t i = 0; i < v.size(); ++i)
        built[std::string(keys[i])] = v[i];
    return &built;
}

constexpr std::array<std::string_view, 3> error_keys{"code", "message", "data"};
constexpr std::array<std::string_view, 4> reply_keys{"id", "result", "error", "jsonrpc"};
constexpr std::array<std::string_view, 4> request_keys{"id", "method", "params", "jsonrpc"};
constexpr std::array<std::string_view, 3> notification_keys{"method", "params", "jsonrpc"};

std::optional<ReplyError> read_reply_error(const JsonValue& v)
{
    JsonValue built;
    const JsonValue* object = members_by_key(v, error_keys, built);
    if (!object)
        return std::nullopt;
    ReplyError error;
    for (const auto& [name, member] : object->items())
        if (!read_error_member(name, member, error))
            return std::nullopt;
    return error;
}

std::optional<Reply> read_reply(const JsonValue& object)
{
    Reply reply;
    // Any unknown member rejects the line as a reply, so the caller goes on to try a request or
    // notification. Example: {"id":1,"method":"m","jsonrpc":"2.0"} fails here on "method".
    for (const auto& [name, v] : object.items()) {
        if (name == "id") {
            auto id = read_id(v);
            if (!id)
                return std::nullopt;
            reply.id = *id;
        } else if (name == "result") {
            reply.result = unless_null(v);
        } else if (name == "error") {
            // An error of null is skipped, so reply.error stays empty.
            if (v.is_null())
                continue;
            auto error = read_reply_error(v);
            if (!error)
                return std::nullopt;
            reply.error = std::move(error);
        } else if (name == "jsonrpc") {
            if (!v.is_string())
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return reply;
}

// The members shared by a server request and a notification: "method", "params",
// "jsonrpc". False for a member of the wrong kind or one outside `allowed_id`.
struct MethodFields {
    std::optional<std::uint64_t> id;
    std::optional<std::string> method;
    std::optional<JsonValue> params;
    bool has_jsonrpc = false;
};

std::optional<MethodFields> read_method_fields(const JsonValue& object, bool id_allowed)
{
    MethodFields fields;
    for (const auto& [name, v] : object.items()) {
        // For a notification, "id" falls to the last branch and rejects the line.
        if (name == "id" && id_allowed) {
            fields.id = read_id(v);
            if (!fields.id)
                return std::nullopt;
        } else if (name == "method") {
            if (!v.is_string())
                return std::nullopt;
            fields.method = v.get<std::string>();
        } else if (name == "params") {
            fields.params = unless_null(v);
        } else if (name == "jsonrpc") {
            if (!v.is_string())
                return std::nullopt;
            fields.has_jsonrpc = true;
        } else {
            return std::nullopt;
        }
    }
    return fields;
}

std::optional<ServerRequest> read_server_request(const JsonValue& object)
{
    auto fields = read_method_fields(object, true);
    // A server request needs id, method and jsonrpc; params may be missing or null.
    if (!fields || !fields->id || !fields->method || !fields->has_jsonrpc)
        return std::nullopt;
    return ServerRequest{*fields->id, std::move(*fields->method), std::move(fields->params)};
}

std::optional<Notification> read_notification(const JsonValue& object)
{
    auto fields = read_method_fields(object, false);
    if (!fields)
        return std::nullopt;
    // A notification may come without a method; it then carries the empty string. Example:
    // {"params":{}} fails as a reply and as a request, and becomes this.
    return Notification{fields->method.value_or(""), std::move(fields->params)};
}

} // namespace

std::string request_line(std::uint64_t id, std::string_view method, const std::optional<JsonValue>& params)
{
    // Members are written in request_keys order with no spaces, and the trailing line feed is what
    // frames the message. Params is left out when absent. Example: id 3, method "tools/list" and
    // no params give {"id":3,"method":"tools/list","jsonrpc":"2.0"} and a line feed.
    std::string out = "{\"id\":";
    out += std::to_string(id);
    out += ",\"method\":";
    json_append_string(out, method);
    if (params) {
        out += ",\"params\":";
        json_append_compact(out, *params);
    }
    out += ",\"jsonrpc\":\"2.0\"}\n";
    return out;
}

std::string method_not_found_line(std::uint64_t id, std::string_view method)
{
    std::string out = "{\"id\":";
    out += std::to_string(id);
    // -32601 is the JSON-RPC error code for an unknown method; the answer echoes the server's
    // request id.
    out += ",\"error\":{\"code\":-32601,\"message\":";
    json_append_string(out, std::string("Method not found: ") + std::string(method));
    out += "},\"jsonrpc\":\"2.0\"}\n";
    return out;
}

std::optional<IncomingMessage> read_message_line(std::string_view line)
{
    auto parsed = json_parse_text(line);
    // The line is parsed twice: once into a value and once by RepeatedKeyFinder.
    if (!parsed.ok() || has_repeated_keys(line))
        return std::nullopt;
    const JsonValue& message = parsed.value();
    JsonValue built;
    // built is shared by the three readings; each array reading overwrites it before it is read.
    if (auto object = members_by_key(message, reply_keys, built))
        if (auto reply = read_reply(*object))
            return IncomingMessage{std::move(*reply)};
    if (auto object = members_by_key(message, request_keys, built))
        if (auto request = read_server_request(*object))
            return IncomingMessage{std::move(*request)};
    if (auto object = members_by_key(message, notification_keys, built))
        if (auto notification = read_notification(*object))
            return IncomingMessage{std::move(*notification)};
    return std::nullopt;
}

// Example: code -32601, message "x" and no data give Some(JsonRpcError { code: -32601, message: x
// as quoted by diagnostic_quote, data: None }). No error at all gives "None".
std::string reply_error_diagnostic_text(const std::optional<ReplyError>& error)
{
    if (!error)
        return "None";
    std::string out = "Some(JsonRpcError { code: ";
    out += std::to_string(error->code);
    out += ", message: ";
    out += diagnostic_quote(error->message);
    out += ", data: ";
    if (error->data) {
        out += "Some(";
        out += json_debug_text(*error->data);
        out += ')';
    } else {
        out += "None";
    }
    out += " })";
    return out;
}

} // namespace fenmarlo
