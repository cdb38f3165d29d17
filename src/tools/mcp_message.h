#pragma once

// The JSON-RPC lines spoken with a tool server: the lines we write, and the three
// shapes a line read from the server can have.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"

namespace fenmarlo {

// The error object of a reply, read leniently: absent members take the defaults.
struct ReplyError {
    std::int32_t code = 0;
    std::string message;
    std::optional<JsonValue> data;
};

struct Reply {
    std::uint64_t id = 0;
    std::optional<JsonValue> result; // a JSON null counts as none
    std::optional<ReplyError> error;
};

struct ServerRequest {
    std::uint64_t id = 0;
    std::string method;
    std::optional<JsonValue> params;
};

struct Notification {
    std::string method;
    std::optional<JsonValue> params;
};

using IncomingMessage = std::variant<Reply, ServerRequest, Notification>;

// {"id":N,"method":...,"params":...,"jsonrpc":"2.0"} and a line feed; "params" only
// when there are params.
std::string request_line(std::uint64_t id, std::string_view method, const std::optional<JsonValue>& params);

// {"id":N,"error":{"code":-32601,"message":"Method not found: <method>"},"jsonrpc":"2.0"}
// and a line feed.
std::string method_not_found_line(std::uint64_t id, std::string_view method);

// One line as read (its line feed, and spaces, tabs and carriage returns around
// the value, are allowed). A message, or its error object, may be an array that
// gives the members by position. Nothing when the line is unreadable: not one
// JSON value, or a value that fits none of the three shapes.
std::optional<IncomingMessage> read_message_line(std::string_view line);

// "None", or "Some(JsonRpcError { code: .., message: \"..\", data: None })".
std::string reply_error_diagnostic_text(const std::optional<ReplyError>& error);

} // namespace fenmarlo
