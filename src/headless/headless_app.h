#pragma once

// The application without a window: the store files in a given directory, events
// handed to a callback (a failed save of the store and the save that ends the
// failure among them), the OK/Cancel
// question answered by a callback, exit requests recorded. Used by the headless
// driver, the tests and the benchmarks.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "app/app_handle.h"
#include "kvstore/kv_store.h"
#include "base/task_runtime.h"

namespace fenmarlo {

struct HeadlessAppOptions {
    // Where the store files lie (no data-directory resolution).
    std::filesystem::path data_dir;
    std::size_t command_threads = 4;
    std::chrono::milliseconds save_delay{100};
    // How long a steady stream of changes may put off its save.
    std::chrono::milliseconds max_save_delay{1000};
    // Gets every event, on the thread that emitted it; may be empty. The payload
    // is read only if the callback reads it.
    std::function<void(std::string_view name, const EventPayload& payload)> on_event = {};
    // Answers the OK/Cancel question; without one the answer is Cancel, which
    // never throws anything away.
    std::function<bool(std::string_view title, std::string_view message)> ask_ok_cancel = {};
};

class HeadlessApp final : public AppHandle {
public:
    explicit HeadlessApp(HeadlessAppOptions options);
    static std::shared_ptr<HeadlessApp> create(HeadlessAppOptions options);

    Result<KvStoreOpened> kv_store_open(std::string_view file_name) override;
    Result<void> emit_event(std::string_view name, EventPayload payload, std::string_view coalesce_key) override;
    bool ask_ok_cancel(std::string_view title, std::string_view message) override;
    void request_exit(int status) override;
    TaskRuntime& runtime() override { return m_runtime; }

    // The status of the first exit request, if any.
    std::optional<int> exit_status() const;
    // Saves the stores' pending changes now; fails with the reasons of those that
    // could not be saved.
    Result<void> flush_stores() { return m_stores.flush(); }

private:
    HeadlessAppOptions m_options;
    // Declared before the runtime: tasks still running at the end may set stores,
    // so the runtime ends first and the stores save last.
    KvStoreService m_stores;
    TaskRuntime m_runtime;
    mutable std::mutex m_exit_mutex;
    std::optional<int> m_exit_status;
};

} // namespace fenmarlo
