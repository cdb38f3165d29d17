/*
 * Builds the payloads of the store-save events and sends them through the AppHandle. A failed send
 * is only logged to standard error, so the caller's save result never depends on the page taking
 * the event.
 */
#include "app/store_save_event.h"

#include "base/console.h"
#include "json/json.h"

namespace fenmarlo {

std::string store_save_failed_payload(std::string_view reason)
{
    std::string payload = "{\"error\":";
    json_append_string(payload, reason);
    payload += '}';
    return payload;
}

namespace {

void emit(AppHandle& app, std::string_view name, std::string payload)
{
    // The empty coalesce key means these events are never replaced by a newer one before the page
    // takes them.
    auto sent = app.emit_event(name, std::move(payload), "");
    if (!sent)
        print_stderr("Failed to emit " + std::string(name) + ": " + sent.error());
}

} // namespace

void emit_store_save_failed(AppHandle& app, std::string_view reason)
{
    emit(app, store_save_failed_event, store_save_failed_payload(reason));
}

void emit_store_saved(AppHandle& app)
{
    emit(app, store_saved_event, std::string(store_saved_payload));
}

} // namespace fenmarlo
