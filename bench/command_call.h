#pragma once

// One command call through the dispatcher, as the page makes it, waiting for its
// answer; a failed command ends the benchmark.

#include <future>
#include <stdexcept>
#include <string>

#include "commands/command_dispatcher.h"

namespace fenmarlo::bench {

inline std::string call(const AppHandlePtr& app, std::string name, JsonValue args)
{
    std::promise<Result<std::string>> answer;
    auto future = answer.get_future();
    dispatch_command(CommandCall{
        .name = std::move(name), .args = std::move(args), .app = app, .reply = [&](Result<std::string> result) {
            answer.set_value(std::move(result));
        }});
    auto result = future.get();
    if (!result)
        throw std::runtime_error(result.error());
    return std::move(result).value();
}

} // namespace fenmarlo::bench
