#pragma once

// The events that tell the page a save of the store failed, and that a later
// save succeeded: the commands answer as usual, so without them the user would
// not learn that the session's changes are only in memory, nor that they are
// safe again.

#include <string>
#include <string_view>

#include "app/app_handle.h"

namespace fenmarlo {

inline constexpr std::string_view store_save_failed_event = "store-save-failed";
// Once for each streak of failed saves, when a save ends it; payload {}.
inline constexpr std::string_view store_saved_event = "store-saved";
inline constexpr std::string_view store_saved_payload = "{}";

// {"error": reason}
std::string store_save_failed_payload(std::string_view reason);

// Sends the event through the application's own events.
void emit_store_save_failed(AppHandle& app, std::string_view reason);
void emit_store_saved(AppHandle& app);

} // namespace fenmarlo
