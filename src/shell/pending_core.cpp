/*
 * Keeps key-value stores in memory, one per file name. Every open of the same name shares one
 * store. A dispatcher that accepts no command and a store initialiser that does nothing sit beside
 * them.
 */
#include "pending_core.h"

#include <map>
#include <mutex>

namespace fenmarlo::shell::pending_core {

namespace {

class MemoryStore final : public KvStore {
public:
    // The value is copied out while the lock is held, so the caller's copy is not touched by a
    // later set.
    std::optional<JsonValue> get(std::string_view key) const override {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(key);
        if (it == m_values.end()) return std::nullopt;
        return it->second;
    }
    void set(std::string_view key, JsonValue value) override {
        std::lock_guard lock(m_mutex);
        m_values[std::string(key)] = std::move(value);
    }

private:
    mutable std::mutex m_mutex;
    // std::less<> allows lookup by string_view without building a std::string.
    std::map<std::string, JsonValue, std::less<>> m_values;
};

class MemoryStoreService final : public StoreService {
public:
    Result<KvStoreOpened> open(std::string_view file_name) override {
        std::lock_guard lock(m_mutex);
        // operator[] makes an empty slot on the first open of a name; it is filled once, and later
        // opens get the same shared store.
        auto& store = m_stores[std::string(file_name)];
        if (!store) store = std::make_shared<MemoryStore>();
        return KvStoreOpened{store, false};
    }
    void save_pending() override {}

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<KvStore>> m_stores;
};

} // namespace

std::shared_ptr<StoreService> memory_store_service() { return std::make_shared<MemoryStoreService>(); }

bool dispatch_nothing(CommandCall) { return false; }

void initialise_store_placeholder(AppHandlePtr) {}

} // namespace fenmarlo::shell::pending_core
