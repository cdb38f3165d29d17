#pragma once

// Calls commands the way the shell does and waits for their answers.

#include "commands/command_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace fenmarlo::testing {

// Dispatches one call; the future gets its answer, or the shell's not-found text
// when the dispatcher did not take the call.
inline std::future<Result<std::string>> send_call(
    const AppHandlePtr& app, std::string name, CommandPayload args = JsonValue::object())
{
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    std::string not_found = command_not_found_text(name);
    bool handled = dispatch_command(CommandCall{
        .name = std::move(name),
        .args = std::move(args),
        .app = app,
        .reply = [answer](Result<std::string> result) { answer->set_value(std::move(result)); },
    });
    if (!handled)
        answer->set_value(make_error(not_found));
    return future;
}

inline Result<std::string> wait_answer(std::future<Result<std::string>>& future)
{
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within 60 s";
        return make_error("no answer");
    }
    return future.get();
}

inline Result<std::string> call(const AppHandlePtr& app, std::string name, CommandPayload args = JsonValue::object())
{
    auto future = send_call(app, std::move(name), std::move(args));
    return wait_answer(future);
}

// The answer text of a call that must succeed.
inline std::string call_ok(const AppHandlePtr& app, std::string name, CommandPayload args = JsonValue::object())
{
    std::string what = name;
    auto answer = call(app, std::move(name), std::move(args));
    EXPECT_TRUE(answer.ok()) << what << ": " << (answer.ok() ? "" : answer.error());
    return answer.ok() ? answer.value() : std::string();
}

// The error text of a call that must fail.
inline std::string call_error(const AppHandlePtr& app, std::string name, CommandPayload args = JsonValue::object())
{
    std::string what = name;
    auto answer = call(app, std::move(name), std::move(args));
    EXPECT_FALSE(answer.ok()) << what << " answered " << (answer.ok() ? answer.value() : "");
    return answer.ok() ? std::string() : answer.error();
}

} // namespace fenmarlo::testing
