// Page calls: what arrives through the script message handler, who may make it
// and where it goes; the event plug-in's subscriptions.

#include <cstdio>

#include "app_origin.h"
#include "capabilities.h"
#include "main_thread.h"
#include "page_scripts.h"
#include "page_text_parts.h"
#include "plugins.h"
#include "reply_slot.h"
#include "shell.h"

namespace fenmarlo::shell {

namespace {

constexpr std::string_view refused_text = "Refused: the call did not come from the application's own page";

// The next part of an answer that was too large for one reply.
struct AnswerPartRequest {
    std::uint64_t answer;
    int index;
};

struct PageMessage {
    std::string token;
    std::string command;
    std::string args_json;
    std::optional<AnswerPartRequest> part;
};

// The bridge script posts {"token", "cmd", "args"} as one JSON text, or
// {"token", "take", "index"} for a part of a large answer.
std::optional<PageMessage> read_page_message(JSCValue* message)
{
    if (!jsc_value_is_string(message))
        return std::nullopt;
    char* text = jsc_value_to_string(message);
    auto parsed = json_parse_text(text ? text : "");
    g_free(text);
    if (!parsed || !parsed.value().is_object())
        return std::nullopt;
    const auto& object = parsed.value();
    if (!object.contains("token") || !object.at("token").is_string())
        return std::nullopt;
    PageMessage read;
    read.token = object.at("token").get<std::string>();
    if (object.contains("take")) {
        const auto& answer = object.at("take");
        const auto* index = object.contains("index") ? &object.at("index") : nullptr;
        if (!answer.is_number_unsigned() || !index || !index->is_number_unsigned() ||
            index->get<std::uint64_t>() > 1u << 30)
            return std::nullopt;
        read.part = AnswerPartRequest{answer.get<std::uint64_t>(), index->get<int>()};
        return read;
    }
    for (const char* key : {"cmd", "args"})
        if (!object.contains(key) || !object.at(key).is_string())
            return std::nullopt;
    read.command = object.at("cmd").get<std::string>();
    read.args_json = object.at("args").get<std::string>();
    return read;
}

bool same_token(std::string_view a, std::string_view b)
{
    // Compared in full, so the time taken tells nothing about a guess.
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace

void Shell::accept_page_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply)
{
    auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(message), m_answer_parts);
    // The script messages do not say which frame sent them. The handler exists
    // only in the bridge's script world, where only the bridge script runs, in
    // the top frame of our own content; it alone knows the token as well. And
    // the top frame must still show our content.
    const char* uri = webkit_web_view_get_uri(window.web_view());
    auto page_message = read_page_message(message);
    if (!uri || !is_app_url(uri) || !page_message || !same_token(page_message->token, m_token)) {
        slot->answer(make_error(std::string(refused_text)));
        return;
    }
    if (page_message->part) {
        auto part = m_answer_parts->take(page_message->part->answer, page_message->part->index);
        if (part)
            slot->answer(std::move(*part));
        else
            slot->answer(make_error("No such part of an answer"));
        return;
    }
    QueuedCall call{
        window.label(), std::move(page_message->command), std::move(page_message->args_json), std::move(slot)};
    if (m_quitting) {
        call.reply->answer(make_error("The application is ending"));
        return;
    }
    // Nothing is served before the setup hook (the store initialisation) is done.
    if (!m_setup_done) {
        m_queued.push_back(std::move(call));
        return;
    }
    serve_call(std::move(call));
}

void Shell::serve_call(QueuedCall call)
{
    auto slot = call.reply;
    try {
        auto decision = command_access_check(m_context.capabilities, call.command, call.window_label, app_origin);
        if (decision.access == Access::refused) {
            slot->answer(make_error(std::move(decision.error)));
            return;
        }
        auto args = json_parse_text(call.args_json);
        if (!args) {
            slot->answer(make_error("invalid args for command `" + call.command + "`: " + args.error()));
            return;
        }
        auto reply = [slot](Result<std::string> result) { slot->answer(std::move(result)); };
        if (decision.access == Access::granted) {
            serve_plugin_call(PluginCall{.plugin = std::move(decision.plugin_command.plugin),
                .command = std::move(decision.plugin_command.command),
                .args = std::move(args).value(),
                .window_label = call.window_label,
                .reply = reply});
            return;
        }
        bool handled = m_commands &&
            m_commands(
                CommandCall{.name = call.command, .args = std::move(args).value(), .app = m_handle, .reply = reply});
        if (!handled)
            slot->answer(make_error(command_not_found_text(call.command)));
    } catch (const std::exception& e) {
        slot->answer(make_error(e.what()));
    }
}

void Shell::serve_plugin_call(PluginCall call)
{
    if (call.plugin == "event") {
        serve_event_command(call);
        return;
    }
    for (const auto& plugin : m_plugins) {
        if (plugin->name() == call.plugin && plugin->handle(call))
            return;
    }
    // Granted, but not a command this shell provides.
    call.reply(make_error(command_not_found_text(plugin_command_name(call.plugin, call.command))));
}

void Shell::serve_event_command(PluginCall& call)
{
    auto text = [&](std::string_view key) { return plugin_text_argument(call, key); };
    if (call.command == "listen") {
        auto event = text("event");
        if (!event)
            return call.reply(std::move(event).take_error());
        call.reply(std::to_string(m_events->listen(std::move(event).value())));
        // A retained event that the listen queued goes after the answer, once the
        // page has its handler in place.
        deliver_events();
        return;
    }
    if (call.command == "unlisten") {
        auto event = text("event");
        if (!event)
            return call.reply(std::move(event).take_error());
        const JsonValue* id = call.args.contains("eventId") ? &call.args.at("eventId") : nullptr;
        if (!id || !id->is_number_unsigned()) {
            std::string reason = id ? "invalid type: " + json_value_description(*id) + ", expected u32"
                                    : "command unlisten missing required key eventId";
            return call.reply(make_error("invalid args `eventId` for command `unlisten`: " + reason));
        }
        m_events->unlisten(event.value(), id->get<std::uint64_t>());
        call.reply(std::string("null"));
        return;
    }
    call.reply(make_error(command_not_found_text(plugin_command_name(call.plugin, call.command))));
}

} // namespace fenmarlo::shell
