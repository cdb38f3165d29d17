#include "pending_core.h"
#include "startup.h"

namespace fenmarlo {

void run() {
    // TEMPORARY: the store service, the dispatcher and the store initialisation
    // are stand-ins until the core's own land (see pending_core.h).
    shell::StartupParts parts;
    parts.store = shell::pending_core::memory_store_service();
    parts.store_init = shell::pending_core::initialise_store_placeholder;
    parts.commands = shell::pending_core::dispatch_nothing;
    shell::start_application(std::move(parts));
}

} // namespace fenmarlo

int main() { fenmarlo::run(); }
