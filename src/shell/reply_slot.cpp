/*
 * Delivers the single answer of one page call from any thread, while WebKit objects are only
 * touched on the main thread. The constructor takes its own references to the reply and the JS
 * context; answer() flips an atomic flag so that only the first caller proceeds, then runs send()
 * directly or through run_on_main. send() builds either the whole string or an {"answer", "parts"}
 * object, returns it or an error message, and releases both references. A slot destroyed without
 * an answer still answers, with an error.
 */
#include "reply_slot.h"

#include "main_thread.h"
#include "page_text_parts.h"

namespace fenmarlo::shell {

namespace {

// The JS string is made from the bytes, after which this function's reference to them is dropped.
JSCValue* whole_answer(JSCContext* context, const std::string& text)
{
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return value;
}

// {"answer": id, "parts": count}: what the page asks for the parts with.
JSCValue* answer_in_parts(JSCContext* context, AnswerParts& parts, std::string text)
{
    // keep() stores the text and returns the id and part count the page uses to fetch each part.
    auto kept = parts.keep(std::move(text));
    JSCValue* value = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* id = jsc_value_new_number(context, static_cast<double>(kept.id));
    JSCValue* count = jsc_value_new_number(context, kept.parts);
    jsc_value_object_set_property(value, "answer", id);
    jsc_value_object_set_property(value, "parts", count);
    g_object_unref(id);
    g_object_unref(count);
    return value;
}

void send(WebKitScriptMessageReply* reply, JSCContext* context, const std::weak_ptr<AnswerParts>& answer_parts,
    Result<std::string> result)
{
    if (result) {
        auto parts = answer_parts.lock();
        // Parts are used only while the AnswerParts still exist and the text is strictly longer
        // than page_text_part_size; text of exactly that size still goes whole.
        JSCValue* value = parts && result.value().size() > page_text_part_size
            ? answer_in_parts(context, *parts, std::move(result).value())
            : whole_answer(context, result.value());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
    // These unrefs balance the references taken in the constructor; they run once because answer()
    // lets only one call reach send().
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

} // namespace

ReplySlot::ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context, std::weak_ptr<AnswerParts> parts)
    : m_reply(webkit_script_message_reply_ref(reply))
    , m_context(JSC_CONTEXT(g_object_ref(context)))
    , m_parts(std::move(parts))
{
}

ReplySlot::~ReplySlot()
{
    // A handler that dropped its slot still gets the page's promise settled, with an error.
    if (!m_answered)
        answer(make_error("The command ended without an answer"));
}

void ReplySlot::answer(Result<std::string> result)
{
    // exchange() both tests and sets the flag, so of two threads answering at once exactly one
    // proceeds.
    if (m_answered.exchange(true))
        return;
    // The raw pointers are copied into the lambda because the slot may be destroyed before the
    // main thread runs it; the references go with them and are released in send().
    auto* reply = m_reply;
    auto* context = m_context;
    if (on_main_thread()) {
        send(reply, context, m_parts, std::move(result));
        return;
    }
    run_on_main([reply, context, parts = m_parts, result = std::move(result)]() mutable {
        send(reply, context, parts, std::move(result));
    });
}

} // namespace fenmarlo::shell
