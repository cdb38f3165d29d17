#pragma once

// The store initialisation of module flow_store: run once at start-up, before any
// command, it leaves a current-format document in the store (creating, migrating
// or, with the user's consent, resetting it) or asks the application to end.

#include "app/app_handle.h"

namespace fenmarlo {

// Handles every outcome itself: failures go to standard error and become exit
// requests; it returns normally in every case.
void initialize_store(AppHandle& app);

} // namespace fenmarlo
