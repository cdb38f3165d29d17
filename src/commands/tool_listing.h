#pragma once

// populate_tools: asks a tool server for its tools ("tools/list") and stores them
// in the server's record. Runs in place on the calling thread, with an event loop
// of its own, and returns when everything, the store write included, is done.

#include <chrono>
#include <string>

#include "app/app_handle.h"
#include "store/records.h"
#include "base/result.h"

namespace fenmarlo {

inline constexpr std::chrono::milliseconds tool_list_timeout{std::chrono::seconds(5)};

// Prints its progress lines on standard output. The calling thread blocks, so it
// must not be a worker of an event loop that anything else needs.
Result<void> populate_tools(
    const std::string& server_id, AppHandle& app, std::chrono::milliseconds timeout = tool_list_timeout);

// Server::diagnostic_text with every env value shown as "***": tool-server
// environments often hold API keys, and the text goes to standard output.
std::string server_diagnostic_text_masked(const Server& server);

} // namespace fenmarlo
