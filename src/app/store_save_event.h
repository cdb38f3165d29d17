#pragma once

// The event that tells the page a save of the store failed: the commands answer
// as usual, so without it the user would not learn that the session's changes
// are only in memory.

#include <string>
#include <string_view>

#include "app/app_handle.h"

namespace fenmarlo {

inline constexpr std::string_view store_save_failed_event = "store-save-failed";

// {"error": reason}
std::string store_save_failed_payload(std::string_view reason);

// Sends the event through the application's own events.
void emit_store_save_failed(AppHandle& app, std::string_view reason);

} // namespace fenmarlo
