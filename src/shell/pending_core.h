#pragma once

// TEMPORARY stand-ins for core parts that have not landed yet: the key-value store
// service, the command dispatcher and the store initialisation. Remove this file
// and wire the real ones in main.cpp as each of them lands.

#include "plugins.h"
#include "startup.h"

namespace fenmarlo::shell::pending_core {

// In memory only: nothing is read or saved.
std::shared_ptr<StoreService> memory_store_service();

// Knows no command.
bool dispatch_nothing(CommandCall call);

// Does nothing.
void initialise_store_placeholder(AppHandlePtr app);

} // namespace fenmarlo::shell::pending_core
