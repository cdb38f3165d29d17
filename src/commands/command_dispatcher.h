#pragma once

// The command dispatcher: the page's fourteen commands.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_handle.h"
#include "json/json.h"
#include "base/result.h"

namespace fenmarlo {

// What the page sent as the call's payload: normally an argument object; a raw
// byte payload is rejected for every argument.
struct BytesPayload {
    std::string bytes;
};
using CommandPayload = std::variant<JsonValue, BytesPayload>;

struct CommandCall {
    std::string name;
    CommandPayload args;
    AppHandlePtr app;
    // Takes exactly one answer: the answer's JSON text, or the error text.
    std::function<void(Result<std::string>)> reply;
};

// True when `call.name` is one of the fourteen commands; the call is then answered
// through its reply (task commands later, on the shared runtime; populate_tools
// before this returns). False: nothing was started and the caller answers with
// "Command <name> not found".
bool dispatch_command(CommandCall call);

// The names dispatch_command takes, in the table's order.
std::vector<std::string_view> command_names();

// "Command <name> not found": the caller's answer when dispatch_command gave false.
std::string command_not_found_text(std::string_view name);

} // namespace fenmarlo
