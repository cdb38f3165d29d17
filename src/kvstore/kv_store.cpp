#include "kvstore/kv_store.h"

#include "base/console.h"
#include "kvstore/store_file.h"
#include "kvstore/store_text.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <new>
#include <thread>
#include <vector>

namespace fenmarlo {

namespace {

using Clock = std::chrono::steady_clock;

struct Loaded {
    StoredValues values = {};
    bool unreadable = false;
};

Result<Loaded> read_values(const std::filesystem::path& file, const StoredValueReaders& readers)
{
    StoreFileBytes content = TRY(read_store_file(file));
    if (content.unreadable)
        return Loaded{.unreadable = true};
    if (!content.bytes)
        return Loaded{};
    auto values = read_store_file_text(*content.bytes, readers);
    if (!values)
        return Loaded{.unreadable = true};
    return Loaded{.values = std::move(*values)};
}

Result<Loaded> load_file(const std::filesystem::path& file, const StoredValueReaders& readers)
{
    // Running out of memory is no sign of an unreadable file: it must never lead
    // to a reset, only to a failed open.
    try {
        return read_values(file, readers);
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory reading the store " + file.string());
    }
}

class SteadySaveClock final : public SaveClock {
public:
    time_point now() override { return Clock::now(); }
    void wait(
        std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::optional<time_point> deadline) override
    {
        if (deadline)
            wake.wait_until(lock, *deadline);
        else
            wake.wait(lock);
    }
};

Error failure_reason(const char* what) noexcept
{
    try {
        return make_error(what);
    } catch (...) {
        return make_error("Out of memory");
    }
}

} // namespace

StoredValuePtr KvStore::get_value(std::string_view key) const
{
    auto value = get(key);
    if (!value)
        return nullptr;
    return std::make_shared<const JsonStoredValue>(std::move(*value));
}

void KvStore::set_value(std::string_view key, StoredValuePtr value)
{
    set(key, value->to_json_value());
}

void KvStore::substitute(std::string_view, const StoredValuePtr&, StoredValuePtr)
{
}

class FileKvStore;

struct KvStoreService::Impl {
    explicit Impl(KvStoreServiceOptions opts)
        : options(opts), clock(opts.clock ? opts.clock : std::make_shared<SteadySaveClock>())
    {
    }

    void start();
    void stop();
    void schedule_save(const std::shared_ptr<FileKvStore>& store);
    Result<void> flush();
    void saver_loop();
    // Under `mutex`, after a save of `store` ended.
    void saved(FileKvStore* store, bool ok);
    void save_failed(std::string_view reason) const
    {
        if (options.on_save_failed)
            options.on_save_failed(reason);
    }
    void save_recovered() const
    {
        if (options.on_save_recovered)
            options.on_save_recovered();
    }

    KvStoreServiceOptions options;
    std::shared_ptr<SaveClock> clock;

    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::filesystem::path, std::shared_ptr<FileKvStore>> stores;
    struct PendingSave {
        Clock::time_point due;
        // The first set since the last save began: bounds how far sets push `due`.
        Clock::time_point first_set;
    };
    std::map<FileKvStore*, PendingSave> due;
    // The wait before the next retry of a store whose last save failed.
    std::map<FileKvStore*, Clock::duration> retry_waits;
    bool stopping = false;
    std::thread saver;
};

class FileKvStore final : public KvStore, public std::enable_shared_from_this<FileKvStore> {
public:
    FileKvStore(std::filesystem::path file, StoredValues values, std::weak_ptr<KvStoreService::Impl> service,
        StoreFileLock lock)
        : m_file(std::move(file)), m_values(std::move(values)), m_service(std::move(service)), m_lock(std::move(lock))
    {
    }

    std::optional<JsonValue> get(std::string_view key) const override
    {
        auto value = get_value(key);
        if (!value)
            return std::nullopt;
        return value->to_json_value();
    }

    void set(std::string_view key, JsonValue value) override
    {
        set_value(key, std::make_shared<const JsonStoredValue>(std::move(value)));
    }

    StoredValuePtr get_value(std::string_view key) const override
    {
        std::lock_guard lock(m_guard);
        auto it = m_values.find(key);
        return it == m_values.end() ? nullptr : it->second;
    }

    void set_value(std::string_view key, StoredValuePtr value) override
    {
        {
            std::lock_guard lock(m_guard);
            auto [it, inserted] = m_values.try_emplace(std::string(key));
            // The old value goes when its last reader is done, outside the guard.
            std::swap(it->second, value);
            m_unsaved = true;
        }
        if (auto service = m_service.lock())
            service->schedule_save(shared_from_this());
        else
            (void)save(); // the service has ended: nothing would save this later
    }

    void substitute(std::string_view key, const StoredValuePtr& expected, StoredValuePtr replacement) override
    {
        std::lock_guard lock(m_guard);
        auto it = m_values.find(key);
        if (it != m_values.end() && it->second == expected)
            std::swap(it->second, replacement);
    }

    // Writes the current values when they differ from the file. Saves of one store
    // never overlap, and each writes a snapshot at least as new as the previous one.
    // Fails with the reason when the file could not be written.
    Result<void> save()
    {
        std::lock_guard save_lock(m_save_mutex);
        Result<bool> written = write_unsaved();
        report(written);
        if (!written)
            return std::move(written).take_error();
        return {};
    }

    Result<std::filesystem::path> back_up_file() override
    {
        // Not while a save replaces the file.
        std::lock_guard save_lock(m_save_mutex);
        return back_up_store_file(m_file);
    }

private:
    // True when the file was written, false when nothing was unsaved. Nothing a
    // save throws may leave it: on the saver thread that would end the process.
    Result<bool> write_unsaved() noexcept
    {
        try {
            StoredValues snapshot;
            {
                std::lock_guard lock(m_guard);
                if (!m_unsaved)
                    return false;
                snapshot = m_values;
                m_unsaved = false;
            }
            // Written piece by piece: the text of a large store is never held whole.
            TRY_VOID(replace_store_file(
                m_file, [&](const StoreFileWrite& write) { return write_store_file_text(snapshot, write); }));
            return true;
        } catch (const std::bad_alloc&) {
            // A text short enough to need no allocation, which is what failed.
            return make_error("Out of memory");
        } catch (const std::exception& e) {
            return failure_reason(e.what());
        } catch (...) {
            return make_error("Unknown failure");
        }
    }

    // Under m_save_mutex, so a failure streak is counted in the order of the saves.
    void report(const Result<bool>& written) noexcept
    {
        auto service = m_service.lock();
        if (written) {
            if (!written.value() || !m_failing)
                return;
            m_failing = false;
            try {
                if (service)
                    service->save_recovered();
            } catch (...) {
                // Whoever listens missed the end of the streak; the store is saved.
            }
            return;
        }
        {
            std::lock_guard lock(m_guard);
            m_unsaved = true;
        }
        try {
            print_stderr("Failed saving store " + m_file.string() + ": " + written.error());
            if (!m_failing && service)
                service->save_failed(written.error());
            m_failing = true;
        } catch (...) {
            // Out of memory for the report too: the next failed save tells.
        }
    }

    const std::filesystem::path m_file;
    mutable std::mutex m_guard; // m_values and m_unsaved
    // Values are shared and never changed in place: a set swaps in a new one, so a
    // save or a get takes its reference under the guard and does the long work (the
    // copy, the text) outside it.
    StoredValues m_values;
    bool m_unsaved = false;
    std::mutex m_save_mutex;
    bool m_failing = false; // under m_save_mutex
    std::weak_ptr<KvStoreService::Impl> m_service;
    StoreFileLock m_lock;
};

Result<std::filesystem::path> KvStore::back_up_file()
{
    return make_error("This store keeps no file to back up");
}

void KvStoreService::Impl::start()
{
    saver = std::thread([this] { saver_loop(); });
}

void KvStoreService::Impl::schedule_save(const std::shared_ptr<FileKvStore>& store)
{
    bool save_now = false;
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            save_now = true;
        } else {
            const auto now = clock->now();
            auto& pending = due.try_emplace(store.get(), PendingSave{.due = now, .first_set = now}).first->second;
            pending.due = std::min(now + options.save_delay, pending.first_set + options.max_save_delay);
        }
    }
    if (save_now) {
        (void)store->save(); // reported by the save
        return;
    }
    wake.notify_all();
}

void KvStoreService::Impl::saver_loop()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (due.empty()) {
            clock->wait(lock, wake, std::nullopt);
            continue;
        }
        auto next = due.begin();
        for (auto it = due.begin(); it != due.end(); ++it)
            if (it->second.due < next->second.due)
                next = it;
        // A copy: the entry may go while the lock is released during the wait.
        const Clock::time_point deadline = next->second.due;
        if (clock->now() < deadline) {
            clock->wait(lock, wake, deadline);
            continue;
        }
        FileKvStore* store = next->first;
        due.erase(next);
        lock.unlock();
        bool ok = store->save().ok(); // reported by the save; stores live as long as the service
        lock.lock();
        saved(store, ok);
    }
}

void KvStoreService::Impl::saved(FileKvStore* store, bool ok)
{
    if (ok) {
        retry_waits.erase(store);
        return;
    }
    if (stopping)
        return;
    // The disk may have room again, or the file its place, without any new change:
    // what is only in memory is written then, not lost to a kill in the meantime.
    auto [wait, first] = retry_waits.try_emplace(store, Clock::duration(options.retry_delay));
    if (!first)
        wait->second = std::min<Clock::duration>(wait->second * 2, options.max_retry_delay);
    const auto now = clock->now();
    const auto retry_at = now + wait->second;
    auto [pending, added] = due.try_emplace(store, PendingSave{.due = retry_at, .first_set = now});
    // A set during the save has asked for one sooner.
    if (!added)
        pending->second.due = std::min(pending->second.due, retry_at);
}

Result<void> KvStoreService::Impl::flush()
{
    std::vector<std::shared_ptr<FileKvStore>> all;
    {
        std::lock_guard lock(mutex);
        due.clear();
        for (auto& [path, store] : stores)
            all.push_back(store);
    }
    std::optional<Error> failed;
    for (auto& store : all) {
        auto saved = store->save();
        {
            std::lock_guard lock(mutex);
            this->saved(store.get(), saved.ok());
        }
        if (saved)
            continue;
        if (failed)
            failed->text += "; " + saved.error();
        else
            failed = std::move(saved).take_error();
    }
    wake.notify_all();
    if (failed)
        return std::move(*failed);
    return {};
}

void KvStoreService::Impl::stop()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (saver.joinable())
        saver.join();
    (void)flush(); // failures are reported as always; no caller is left for the result
}

KvStoreService::KvStoreService(KvStoreServiceOptions options) : m_impl(std::make_shared<Impl>(options))
{
    m_impl->start();
}

KvStoreService::~KvStoreService()
{
    m_impl->stop();
}

Result<KvStoreOpened> KvStoreService::open(const std::filesystem::path& file)
{
    if (file.empty() || !file.has_filename())
        return make_error("Invalid store file name: \"" + file.string() + "\"");
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(file, ec).lexically_normal();
    if (ec)
        return make_error("Failed resolving " + file.string() + ": " + ec.message());

    std::lock_guard lock(m_impl->mutex);
    if (auto it = m_impl->stores.find(key); it != m_impl->stores.end())
        return KvStoreOpened{.store = it->second};
    // Taken before the file is read and held by the store: what is loaded stays
    // what is on disk until this process writes it.
    StoreFileLock held = TRY(StoreFileLock::acquire(key));
    remove_leftover_temp_files(key);
    Loaded loaded = TRY(load_file(key, m_impl->options.value_readers));
    auto store = std::make_shared<FileKvStore>(key, std::move(loaded.values), m_impl, std::move(held));
    m_impl->stores.emplace(key, store);
    return KvStoreOpened{.store = store, .unreadable = loaded.unreadable};
}

Result<void> KvStoreService::flush()
{
    return m_impl->flush();
}

Result<std::filesystem::path> application_data_directory()
{
    constexpr const char* identifier = "dev.fenmarlo.app";
    const char* home = std::getenv("HOME");
#ifdef __APPLE__
    if (!home || !*home)
        return make_error("Cannot resolve the application data directory: HOME is not set");
    return std::filesystem::path(home) / "Library" / "Application Support" / identifier;
#else
    // Relative values are to be ignored (XDG Base Directory rules).
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home == '/')
        return std::filesystem::path(data_home) / identifier;
    if (!home || !*home)
        return make_error("Cannot resolve the application data directory: neither XDG_DATA_HOME nor HOME is set");
    return std::filesystem::path(home) / ".local" / "share" / identifier;
#endif
}

} // namespace fenmarlo
