#pragma once

// The executor of "mcpServerToolUseNode": one "tools/call" request to a fresh
// process of the node's tool server; the node's output is the `content` of the
// result (or the whole result when it has none).

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <unordered_map>

#include "json/json.h"
#include "engine/node_io.h"
#include "store/records.h"
#include "base/result.h"

namespace fenmarlo {

inline constexpr std::chrono::milliseconds tool_call_timeout{std::chrono::seconds(120)};

// Runs on the caller's executor; the connection's reader runs beside it on the
// same executor. `node`, `handle_values` and `servers` must stay alive until the
// result is there. The connection has ended by the time the result is given.
asio::awaitable<Result<JsonValue>> execute_tool_node(const Node& node, const HandleValues& handle_values,
    const std::unordered_map<std::string, Server>& servers, std::chrono::milliseconds timeout = tool_call_timeout);

} // namespace fenmarlo
