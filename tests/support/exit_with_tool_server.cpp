// Starts a tool server and, once READY_FILE exists (the server writes it when it
// is set up), exits while the server still runs: with its connection still open
// ("open"), or ended a moment ago ("ended"), or the way the window application
// leaves, ending children itself and then skipping every atexit handler
// ("immediate"). The exit must take the server down with it.
//
//   exit_with_tool_server open|ended|immediate READY_FILE PROGRAM [ARGS...]

#include <asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "tools/child_process.h"
#include "tools/mcp_client.h"

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    std::string mode = argv[1];
    const char* ready_file = argv[2];
    std::vector<std::string> args(argv + 4, argv + argc);
    // Both made before the first server starts, so both are destroyed only after
    // the exit has dealt with the server.
    static asio::io_context context;
    static std::optional<fenmarlo::ToolServerConnection> connection;
    auto opened = fenmarlo::mcp_client_open(context.get_executor(), argv[3], args, {});
    if (!opened.ok()) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    connection.emplace(std::move(opened).value());
    for (int i = 0; i < 2000 && ::access(ready_file, F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (mode == "ended")
        connection->end();
    if (mode == "immediate") {
        fenmarlo::child_end_all();
        ::_exit(0);
    }
    return 0;
}
