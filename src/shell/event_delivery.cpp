// Events on their way from the hub into the page, one at a time.
//
// A payload is read from its source only here, for the event the page is
// handed, and copied once into the text that goes out. That text goes to the
// page in parts (page_text_parts.h), one call of the page and one turn of the
// main loop each; the page puts them together and hands the whole text to its
// deliverer.

#include <cstdio>

#include "main_thread.h"
#include "page_scripts.h"
#include "page_text_parts.h"
#include "shell.h"

namespace fenmarlo::shell {

namespace {

struct DeliveryContext {
    std::weak_ptr<Shell> shell;
    std::uint64_t generation;
};

} // namespace

void Shell::page_replaced(Window& window)
{
    // Events go to the main window's page; a new document has subscribed to nothing
    // and will not ask for the rest of an answer the old one began to take.
    if (window.label() != "main")
        return;
    m_events->reset();
    m_answer_parts->clear();
}

void Shell::deliver_events()
{
    auto* target = window("main");
    if (!target || target->closed()) {
        m_events->reset();
        m_sending.reset();
        return;
    }
    auto outgoing = m_events->next();
    if (!outgoing)
        return;
    auto& event = outgoing->event;
    auto sending = std::make_unique<SendingEvent>(SendingEvent{
        .delivery = m_next_delivery++,
        .generation = outgoing->generation,
        .name = std::move(event.name),
        .payload = std::string(event.payload.size(), '\0'),
    });
    event.payload.copy_to(sending->payload.data());
    if (!g_utf8_validate(sending->payload.data(), static_cast<gssize>(sending->payload.size()), nullptr)) {
        std::fprintf(stderr, "Event %s not sent: its payload is not UTF-8\n", sending->name.c_str());
        if (m_events->taken(outgoing->generation))
            run_on_main([shell = weak_from_this()] {
                if (auto locked = shell.lock())
                    locked->deliver_events();
            });
        return;
    }
    // Any chain of parts still going was for a page that has been replaced; its
    // next turn finds another delivery here and ends.
    m_sending = std::move(sending);
    send_event_part(m_sending->delivery);
}

void Shell::send_event_part(std::uint64_t delivery)
{
    if (!m_sending || m_sending->delivery != delivery)
        return;
    auto* target = window("main");
    if (!target || target->closed() || !m_events->current(m_sending->generation)) {
        m_sending.reset();
        return;
    }
    auto& sending = *m_sending;
    std::size_t end = page_text_part_end(sending.payload, sending.sent);
    bool last = end == sending.payload.size();
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "name", g_variant_new_string(sending.name.c_str()));
    g_variant_dict_insert_value(&arguments, "delivery", g_variant_new_string(std::to_string(delivery).c_str()));
    g_variant_dict_insert_value(&arguments, "index", g_variant_new_int32(sending.parts_sent));
    g_variant_dict_insert_value(&arguments, "last", g_variant_new_int32(last ? 1 : 0));
    g_variant_dict_insert_value(&arguments, "part",
        g_variant_new_take_string(g_strndup(sending.payload.data() + sending.sent, end - sending.sent)));
    // Held here and let go after the call: the call does not take the floating
    // reference.
    GVariant* args = g_variant_ref_sink(g_variant_dict_end(&arguments));
    std::string body(event_delivery_body);
    if (last) {
        webkit_web_view_call_async_javascript_function(target->web_view(), body.c_str(),
            static_cast<gssize>(body.size()), args, nullptr, nullptr, nullptr, on_event_taken,
            new DeliveryContext{weak_from_this(), sending.generation});
        m_sending.reset();
    } else {
        webkit_web_view_call_async_javascript_function(target->web_view(), body.c_str(),
            static_cast<gssize>(body.size()), args, nullptr, nullptr, nullptr, on_event_part_taken, nullptr);
        sending.sent = end;
        ++sending.parts_sent;
        // The next part in a turn of its own, after what else the loop has to do.
        run_on_main([shell = weak_from_this(), delivery] {
            if (auto locked = shell.lock())
                locked->send_event_part(delivery);
        });
    }
    g_variant_unref(args);
}

void Shell::on_event_part_taken(GObject* view, GAsyncResult* result, gpointer)
{
    // Whether the page kept the part shows when the last one is taken.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
}

void Shell::on_event_taken(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<DeliveryContext> context(static_cast<DeliveryContext*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    // A listener that threw has still taken the event.
    g_clear_error(&error);
    auto shell = context->shell.lock();
    if (shell && shell->m_events->taken(context->generation))
        shell->deliver_events();
}

} // namespace fenmarlo::shell
