#pragma once

// The key-value store service: one in-memory store per file per process, saved
// whole to its file 100 ms after the last set (each set restarts the wait), and
// saved before the application ends when a save is pending.

#include <chrono>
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

struct KvStoreServiceOptions {
    // Quiet time after the last set before the file is written.
    std::chrono::milliseconds save_delay{100};
};

// Owns the stores of one application: opening the same file again gives the same
// store, read from disk only the first time. A save replaces the file atomically
// (never a half-written file, even when the process dies mid-save) with a file
// only its owner can read, since tool-server settings may hold secrets. A failed
// save is reported on standard error only; the store stays marked as unsaved, so
// the next set or the final flush tries again.
class KvStoreService {
public:
    explicit KvStoreService(KvStoreServiceOptions options = {});
    // Saves every store with unsaved changes.
    ~KvStoreService();
    KvStoreService(const KvStoreService&) = delete;
    KvStoreService& operator=(const KvStoreService&) = delete;

    Result<KvStoreOpened> open(const std::filesystem::path& file);

    // Saves every store with unsaved changes now and waits for saves in progress;
    // the application calls it before it ends.
    void flush();

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

// Where the application keeps its files: $XDG_DATA_HOME (else ~/.local/share) on
// Linux, ~/Library/Application Support on macOS, followed by "dev.fenmarlo.app".
Result<std::filesystem::path> application_data_directory();

} // namespace fenmarlo
