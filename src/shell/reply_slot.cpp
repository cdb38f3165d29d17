#include "reply_slot.h"

#include "main_thread.h"

namespace fenmarlo::shell {

namespace {

void send(WebKitScriptMessageReply* reply, JSCContext* context, const Result<std::string>& result) {
    if (result) {
        const auto& text = result.value();
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        g_bytes_unref(bytes);
    } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

} // namespace

ReplySlot::ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
    : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}

ReplySlot::~ReplySlot() {
    if (!m_answered) answer(make_error("The command ended without an answer"));
}

void ReplySlot::answer(Result<std::string> result) {
    if (m_answered.exchange(true)) return;
    auto* reply = m_reply;
    auto* context = m_context;
    if (on_main_thread()) {
        send(reply, context, result);
        return;
    }
    run_on_main([reply, context, result = std::move(result)] { send(reply, context, result); });
}

} // namespace fenmarlo::shell
