/*
 * Runs a tool node. It finds the node's server in `servers`, starts that server's process through
 * the tool client, builds the call's arguments from the node's inputs, and sends one "tools/call"
 * request that waits at most `timeout`. A detached listener reads the connection while the request
 * is outstanding. The connection is ended before the result is examined.
 */
#include "engine/tool_node.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "tools/mcp_client.h"

namespace fenmarlo {

namespace {

// Builds an object of name to value from the node's inputs, and each input's text must itself
// parse as JSON. So a literal that is valid JavaScript but not JSON, such as {a: 1}, fails here
// with the input's index, even though a script node would accept it.
Result<JsonValue> tool_arguments(const JsonValue& data, const HandleValues& handle_values)
{
    if (!data.is_object() || !data.contains("inputs") || !data["inputs"].is_array())
        return make_error("Missing inputs in node data");
    JsonValue arguments = JsonValue::object();
    std::size_t index = 0;
    for (const auto& input : data["inputs"]) {
        const std::string* name = string_member(input, "name");
        if (!name)
            return make_error("Missing name for input " + std::to_string(index));
        auto text = TRY(input_value_text(input, index, handle_values));
        auto value = json_parse_text(text);
        if (!value.ok())
            return make_error("Failed to parse JSON value for input " + std::to_string(index) + ": " + value.error());
        // A name given twice keeps the later value.
        arguments[*name] = std::move(value).value();
        ++index;
    }
    return arguments;
}

} // namespace

asio::awaitable<Result<JsonValue>> execute_tool_node(const Node& node, const HandleValues& handle_values,
    const std::unordered_map<std::string, Server>& servers, std::chrono::milliseconds timeout)
{
    const std::string* server_id = string_member(node.data, "serverId");
    if (!server_id)
        co_return make_error("Missing serverId in node data");
    const std::string* tool_name = string_member(node.data, "toolName");
    if (!tool_name)
        co_return make_error("Missing toolName in node data");
    // All three lookups happen before the server process is started, so a node with a bad serverId
    // or toolName starts nothing.
    auto server = servers.find(*server_id);
    if (server == servers.end())
        co_return make_error("Server " + *server_id + " not found");

    auto executor = co_await asio::this_coro::executor;
    // From here on the connection is ended on every way out, by its destructor
    // where nothing else ends it first.
    auto connection =
        CO_TRY(mcp_client_open(executor, server->second.command, server->second.args, server->second.env));
    asio::co_spawn(executor, mcp_client_listen(connection), asio::detached); // tool_call_listener

    auto arguments = CO_TRY(tool_arguments(node.data, handle_values));
    JsonValue params = JsonValue::object();
    // The request's params are {"arguments": {...}, "name": toolName}.
    params["arguments"] = std::move(arguments);
    params["name"] = *tool_name;

    auto result = co_await mcp_client_request(connection, "tools/call", std::move(params), timeout);
    connection.end();
    if (!result.ok())
        co_return std::move(result).take_error();
    JsonValue& value = result.value();
    // A result object with a "content" member yields a copy of just that content. Any other value,
    // whether an object or not, is passed on whole.
    if (value.is_object() && value.contains("content"))
        co_return JsonValue(value["content"]);
    co_return std::move(value);
}

} // namespace fenmarlo
