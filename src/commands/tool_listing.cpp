/*
 * Lists a tool server's tools over the MCP client and writes them into that server's stored
 * record. populate_tools builds a one-thread io_context, spawns list_and_store on it, and blocks
 * in run() until that coroutine and the listener it started have stopped. It then returns the
 * result that the completion handler kept. list_and_store reads the server, opens the connection
 * and starts its listener, then sends "tools/list" with the timeout. It parses the "tools" array
 * and stores it through store_tools.
 */
#include "commands/tool_listing.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/console.h"
#include "commands/flow_store.h"
#include "store/flow_store_document.h"
#include "tools/mcp_client.h"

namespace fenmarlo {

namespace {

// Joins each tool's diagnostic text with ", " inside brackets; an empty list gives "[]".
std::string tool_list_diagnostic_text(const std::vector<Tool>& tools)
{
    std::string out = "[";
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += tools[i].diagnostic_text();
    }
    return out + "]";
}

// Puts the listed tools into the server as the document holds it now, so that a
// change made to the server since it was read is kept; a server deleted meanwhile
// comes back as it was read, with the new tools.
Result<void> store_tools(const std::string& server_id, const Server& listed, AppHandle& app)
{
    return change_document(app, [&](DocumentChange& change) -> Result<void> {
        Server server = listed;
        if (auto stored = change.document().servers().find(server_id)) {
            // Only the tools come from the listing; name, command, args and env stay as they are
            // stored now.
            server = stored->record;
            server.tools = listed.tools;
        }
        change.put_server(make_stored_server(server_id, std::move(server)));
        return {};
    });
}

asio::awaitable<Result<void>> list_and_store(std::string server_id, AppHandle& app, std::chrono::milliseconds timeout)
{
    print_stdout("hit! " + server_id);
    // Fails with "Server not found" or the read's own error before any connection is opened.
    Server server = CO_TRY(get_server(server_id, app))->record;
    print_stdout("server: " + server_diagnostic_text_masked(server));

    auto executor = co_await asio::this_coro::executor;
    auto connection = CO_TRY(mcp_client_open(executor, server.command, server.args, server.env));
    // Started detached before the request is sent; because it runs on this context, run() in
    // populate_tools returns only after it has stopped.
    asio::co_spawn(executor, mcp_client_listen(connection), asio::detached); // tool_list_listener

    // A failed or timed-out request ends the listing with its error, and nothing is stored.
    auto requested = co_await mcp_client_request(connection, "tools/list", std::nullopt, timeout);
    if (!requested.ok())
        co_return std::move(requested).take_error();
    JsonValue& result = requested.value();
    print_stdout("Raw response: " + json_debug_text(result));
    // A result that is not an object, or has no "tools" key, is an error rather than an empty
    // list.
    if (!result.is_object() || !result.contains("tools")) {
        print_stdout("No tools found in response");
        co_return make_error("No tools found in response");
    }
    JsonValue& listed = result["tools"];
    print_stdout("Found tools in response: " + json_debug_text(listed));
    auto tools = tools_from_json_value(std::move(listed));
    if (!tools.ok()) {
        std::string text = "Failed to parse tools: " + tools.error();
        print_stdout(text);
        co_return make_error(std::move(text));
    }
    print_stdout("Successfully parsed tools: " + tool_list_diagnostic_text(tools.value()));

    server.tools = std::move(tools).value();
    // The connection ends with this frame: after the store write, before the answer.
    co_return store_tools(server_id, server, app);
}

} // namespace

Result<void> populate_tools(const std::string& server_id, AppHandle& app, std::chrono::milliseconds timeout)
{
    std::optional<asio::io_context> context;
    try {
        // The argument is a concurrency hint of one; the loop runs only on the thread that calls
        // run() below.
        context.emplace(1);
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::abort();
    }
    std::optional<Result<void>> answer;
    asio::co_spawn(
        *context, list_and_store(server_id, app, timeout), [&](std::exception_ptr failure, Result<void> result) {
            if (failure)
                std::rethrow_exception(failure);
            answer.emplace(std::move(result));
        });
    // Returns once the listing is done and the connection's reader has stopped.
    context->run();
    // The completion handler has set the answer by the time run() returns without throwing.
    return std::move(*answer);
}

std::string server_diagnostic_text_masked(const Server& server)
{
    Server shown = server;
    // Only the values are replaced, so the names show which variables are set.
    for (auto& [name, value] : shown.env)
        value = "***";
    return shown.diagnostic_text();
}

} // namespace fenmarlo
