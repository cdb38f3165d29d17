#pragma once

// The key-value store service: one in-memory store per file per process, saved
// whole to its file 100 ms after the last set (each set restarts the wait), and
// saved before the application ends when a save is pending.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "result.h"

namespace fenmarlo {

class KvStore {
public:
    virtual ~KvStore() = default;

    // A copy of the value under `key`, or nothing.
    virtual std::optional<JsonValue> get(std::string_view key) const = 0;
    // Replaces the value in memory at once and (re)starts the save delay.
    virtual void set(std::string_view key, JsonValue value) = 0;

    // The one lock of the document kept in this store: held by a document step
    // from its get to its set.
    std::mutex& document_mutex() { return m_document_mutex; }

private:
    std::mutex m_document_mutex;
};

struct KvStoreOpened {
    std::shared_ptr<KvStore> store;
    // The first open found a file that could not be read as a JSON object; the
    // store then starts empty.
    bool unreadable = false;
};

} // namespace fenmarlo
