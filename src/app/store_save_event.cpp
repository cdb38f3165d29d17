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

void emit_store_save_failed(AppHandle& app, std::string_view reason)
{
    auto sent = app.emit_event(store_save_failed_event, store_save_failed_payload(reason), "");
    if (!sent)
        print_stderr("Failed to emit " + std::string(store_save_failed_event) + ": " + sent.error());
}

} // namespace fenmarlo
