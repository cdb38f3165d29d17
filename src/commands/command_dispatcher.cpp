/*
 * Matches each command call by name against one static table, decodes its arguments from the JSON
 * payload in the row's order, runs the row's body and replies with the answer's JSON text or an
 * error text. Task rows are posted to the application's TaskRuntime, so dispatch_command returns
 * at once; the in-place row runs on the calling thread. Bodies read their arguments by position,
 * so a row's argument list and its body's indexes must agree.
 */
#include "commands/command_dispatcher.h"

#include "commands/flow_store.h"
#include "store/records.h"
#include "commands/run_commands.h"
#include "base/task_runtime.h"
#include "commands/tool_listing.h"

#include <exception>
#include <vector>

namespace fenmarlo {

namespace {

// For flow and server, the key must be present, but the reader gets the whole args object.
enum class ArgumentKind {
    text, // a JSON string
    flow, // the member "flow", read by the Flow reader
    server, // the member "server", read by the Server reader
};

struct Argument {
    std::string_view key;
    ArgumentKind kind;
};

constexpr Argument text(std::string_view key)
{
    return {key, ArgumentKind::text};
}
constexpr Argument flow_argument{"flow", ArgumentKind::flow};
constexpr Argument server_argument{"server", ArgumentKind::server};

// One call's decoded arguments, by their position in the command's row.
class Arguments {
public:
    using Value = std::variant<std::string, Flow, Server>;

    // take_flow and take_server move the value out, so each can be taken only once. A wrong index
    // or kind throws, and run_call turns that into an error reply.
    void add(Value value) { m_values.push_back(std::move(value)); }
    const std::string& text(std::size_t i) const { return std::get<std::string>(m_values.at(i)); }
    Flow take_flow(std::size_t i) { return std::get<Flow>(std::move(m_values.at(i))); }
    Server take_server(std::size_t i) { return std::get<Server>(std::move(m_values.at(i))); }

private:
    std::vector<Value> m_values;
};

enum class Runs {
    task, // on the shared runtime; dispatch_command returns at once
    in_place, // on the thread that called dispatch_command, answered before it returns
};

// Runs the command and gives the answer's JSON text or the error text.
using Body = Result<std::string> (*)(Arguments&, const AppHandlePtr&);

// update_flow, for example, lists flowId then flow, so its body reads text(0) and take_flow(1).
struct Command {
    std::string_view name;
    std::vector<Argument> arguments; // decoded in this order
    Runs runs;
    Body body;
};

// ---- answer forms ----

// A stored record's answer is the reply text it keeps.
template <typename Kept> Result<std::string> record_answer(Result<std::shared_ptr<const StoredRecord<Kept>>> result)
{
    if (!result)
        return std::move(result).take_error();
    // The stored reply text is copied as it is, with no new serialization.
    return std::string(result.value()->reply_text.view());
}

Result<std::string> document_answer(Result<DocumentSnapshot> result)
{
    if (!result)
        return std::move(result).take_error();
    return result.value()->reply_text();
}

Result<std::string> id_answer(Result<std::string> result)
{
    if (!result)
        return std::move(result).take_error();
    std::string out;
    // The id is written as a JSON string, quoted and escaped, so the answer is valid JSON text.
    json_append_string(out, result.value());
    return out;
}

Result<std::string> null_answer(Result<void> result)
{
    if (!result)
        return std::move(result).take_error();
    return std::string("null");
}

// ---- the commands ----
// One row per command. A new command is one row here and its body in flow_store.

using A = Arguments&;
using App = const AppHandlePtr&;

const std::vector<Command>& command_table()
{
    // A function-local static is built once, even when calls race. It lives until the program
    // ends, so the Command pointers that find_command hands out stay valid inside posted tasks.
    static const std::vector<Command> table = {
        // Flows.
        {"get_flow_store", {}, Runs::task, [](A, App app) { return document_answer(get_flow_store(*app)); }},
        {"get_flow", {text("flowId")}, Runs::task,
            [](A a, App app) { return record_answer(get_flow(a.text(0), *app)); }},
        {"create_flow", {text("name")}, Runs::task,
            [](A a, App app) { return id_answer(create_flow(a.text(0), *app)); }},
        {"update_flow", {text("flowId"), flow_argument}, Runs::task,
            [](A a, App app) { return null_answer(update_flow(a.text(0), a.take_flow(1), *app)); }},
        {"delete_flow", {text("flowId")}, Runs::task,
            [](A a, App app) { return null_answer(delete_flow(a.text(0), *app)); }},

        // Tool servers.
        {"get_server", {text("serverId")}, Runs::task,
            [](A a, App app) { return record_answer(get_server(a.text(0), *app)); }},
        {"create_server", {text("name")}, Runs::task,
            [](A a, App app) { return id_answer(create_server(a.text(0), *app)); }},
        {"update_server", {text("serverId"), server_argument}, Runs::task,
            [](A a, App app) { return null_answer(update_server(a.text(0), a.take_server(1), *app)); }},
        {"delete_server", {text("serverId")}, Runs::task,
            [](A a, App app) { return null_answer(delete_server(a.text(0), *app)); }},

        // Runs.
        {"get_run", {text("runId")}, Runs::task, [](A a, App app) { return record_answer(get_run(a.text(0), app)); }},
        {"get_latest_run", {text("flowId")}, Runs::task,
            [](A a, App app) { return record_answer(get_latest_run(a.text(0), app)); }},
        {"delete_run", {text("runId")}, Runs::task,
            [](A a, App app) { return null_answer(delete_run(a.text(0), app)); }},
        {"create_run_from_node", {text("nodeId")}, Runs::task,
            [](A a, App app) { return id_answer(create_run_from_node(a.text(0), app)); }},

        // Tool listing: the one command that runs in place.
        {"populate_tools", {text("serverId")}, Runs::in_place,
            [](A a, App app) { return null_answer(populate_tools(a.text(0), *app)); }},
    };
    return table;
}

const Command* find_command(std::string_view name)
{
    // This is a linear search in table order; an unknown name gives nullptr.
    for (const Command& command : command_table())
        if (command.name == name)
            return &command;
    return nullptr;
}

// ---- decoding ----

Result<Arguments::Value> decode_argument(const Command& command, const Argument& argument, const JsonValue& args)
{
    // A payload that is not an object fails on the command's first argument; a command with no
    // arguments never gets here.
    if (!args.is_object() || !args.contains(argument.key))
        return make_error(
            "command " + std::string(command.name) + " missing required key " + std::string(argument.key));
    switch (argument.kind) {
    case ArgumentKind::text: {
        const JsonValue& value = args[argument.key];
        if (!value.is_string())
            return make_error("invalid type: " + json_value_description(value) + ", expected a string");
        return Arguments::Value(value.get<std::string>());
    }
    // Any error from the Flow or Server reader is passed up unchanged, and decode_arguments
    // prefixes it.
    case ArgumentKind::flow: return Arguments::Value(TRY(Flow::from_command_argument(args)));
    case ArgumentKind::server: return Arguments::Value(TRY(Server::from_command_argument(args)));
    }
    // This is reached only for a kind value outside the enum.
    return make_error("unknown argument kind");
}

Result<Arguments> decode_arguments(const Command& command, const CommandPayload& payload)
{
    Arguments decoded;
    // Decoding stops at the first bad argument. A command with no arguments accepts any payload,
    // bytes included.
    for (const Argument& argument : command.arguments) {
        auto value = [&]() -> Result<Arguments::Value> {
            if (std::holds_alternative<BytesPayload>(payload))
                return make_error("command " + std::string(command.name) + " expected a value for key " +
                    std::string(argument.key) + " but the IPC call used a bytes payload");
            return decode_argument(command, argument, std::get<JsonValue>(payload));
        }();
        // For example: "invalid args `flowId` for command `get_flow`: invalid type: ..., expected
        // a string".
        if (!value)
            return make_error("invalid args `" + std::string(argument.key) + "` for command `" +
                std::string(command.name) + "`: " + value.error());
        decoded.add(std::move(value).value());
    }
    return decoded;
}

void run_call(const Command& command, CommandCall& call)
{
    // Decoding runs inside the try as well, so a throwing JSON accessor or reader still ends in an
    // error answer.
    auto answer = [&]() -> Result<std::string> {
        try {
            auto arguments = TRY(decode_arguments(command, call.args));
            return command.body(arguments, call.app);
        } catch (const std::exception& e) {
            // Every handled call is answered, also when a library throws.
            return make_error(e.what());
        }
    }();
    // Success and failure take the same path, so each call that reaches here is answered once.
    call.reply(std::move(answer));
}

} // namespace

bool dispatch_command(CommandCall call)
{
    const Command* command = find_command(call.name);
    // With no matching row, no reply is sent and false tells the caller the name was not handled;
    // command_not_found_text gives the matching text.
    if (!command)
        return false;
    if (command->runs == Runs::in_place) {
        // The in-place row is answered before dispatch_command returns.
        run_call(*command, call);
        return true;
    }
    TaskRuntime& runtime = call.app->runtime();
    // The call is moved into the task, and the lambda is mutable because run_call needs a
    // non-const call. The command pointer stays valid because the table is never destroyed.
    runtime.post([command, call = std::move(call)]() mutable { run_call(*command, call); });
    return true;
}

std::vector<std::string_view> command_names()
{
    std::vector<std::string_view> names;
    // Names come in table order, one per row.
    for (const Command& command : command_table())
        names.push_back(command.name);
    return names;
}

std::string command_not_found_text(std::string_view name)
{
    // For example, "foo" gives "Command foo not found".
    return "Command " + std::string(name) + " not found";
}

} // namespace fenmarlo
