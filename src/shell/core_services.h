#pragma once

// The core's parts as the shell takes them: the key-value store service, the
// shared task runtime, the command dispatcher and the store initialisation.

#include <filesystem>
#include <memory>
#include <optional>

#include "kvstore/kv_store.h"
#include "plugins.h"
#include "startup.h"

namespace fenmarlo::shell {

// The store service with its files in `data_dir`, or (none given) in the
// application data directory, resolved when a store is first opened.
std::shared_ptr<StoreService> core_store_service(
    std::optional<std::filesystem::path> data_dir = std::nullopt, KvStoreServiceOptions options = {});

// The work of the core that may still run at the end: every run under way is
// interrupted and stored as failed before the store's last save. A run that does
// not stop within a few seconds (a script deep in one long built-in call) is left
// as it was stored last; the application ends all the same.
void stop_core_work();

// What `run` starts the application with.
StartupParts core_startup_parts();

} // namespace fenmarlo::shell
