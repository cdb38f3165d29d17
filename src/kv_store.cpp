#include "kv_store.h"

#include "console.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fenmarlo {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what, const std::filesystem::path& path)
{
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Closes a descriptor on every path out of a save.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    int close()
    {
        int rc = 0;
        if (m_fd >= 0)
            rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

Result<void> write_all(int fd, std::string_view text, const std::filesystem::path& path)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return make_error(errno_text("Failed writing", path));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> sync_directory(const std::filesystem::path& directory)
{
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return make_error(errno_text("Failed opening", directory));
    if (::fsync(fd.get()) != 0)
        return make_error(errno_text("Failed syncing", directory));
    return {};
}

// Writes a temporary file beside the target, flushes it to disk and renames it over
// the target, so a reader (or the next start after a crash) sees either the old
// content or the new one, never a mix.
Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view text)
{
    std::filesystem::path directory = file.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec)
        return make_error("Failed creating " + directory.string() + ": " + ec.message());

    std::string temp_name = file.string() + ".tmp-XXXXXX";
    // mkstemp creates the file with mode 0600 whatever the umask.
    FileDescriptor fd(::mkostemp(temp_name.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return make_error(errno_text("Failed creating", temp_name));
    std::filesystem::path temp_path = temp_name;

    auto fail = [&](std::string reason) -> Result<void> {
        fd.close();
        ::unlink(temp_path.c_str());
        return make_error(std::move(reason));
    };
    if (auto written = write_all(fd.get(), text, temp_path); !written)
        return fail(written.error());
    if (::fsync(fd.get()) != 0)
        return fail(errno_text("Failed syncing", temp_path));
    if (fd.close() != 0)
        return fail(errno_text("Failed closing", temp_path));
    if (::rename(temp_path.c_str(), file.c_str()) != 0)
        return fail(errno_text("Failed replacing", file));
    return sync_directory(directory);
}

// Values are shared and never changed in place: a set swaps in a new one, so a
// save or a get takes its reference under the guard and does the long work (the
// copy, the text) outside it.
using StoredValues = std::map<std::string, std::shared_ptr<const JsonValue>, std::less<>>;

struct Loaded {
    StoredValues values = {};
    bool unreadable = false;
};

// Values reach the store nested at most json_max_depth deep in their own text, but
// the document holds them further down (a run's edge value, a node's data), and a
// collect node nests what it collected once more. A file the service wrote must
// load again, so its limit leaves room for that; it still bounds the recursion of
// the writers and copies that walk a loaded value.
constexpr std::size_t store_file_max_depth = 4 * json_max_depth;

Loaded load_file(const std::filesystem::path& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec)
        return {};
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    if (!in || in.bad())
        return {.unreadable = true};
    auto parsed = json_parse_text(text.str(), store_file_max_depth);
    if (!parsed || !parsed->is_object())
        return {.unreadable = true};
    Loaded loaded;
    for (auto& [key, value] : parsed->items())
        loaded.values.emplace(key, std::make_shared<const JsonValue>(std::move(value)));
    return loaded;
}

// The whole store as the file holds it: what json_pretty_text gives for the object
// of all values, built member by member. Every line break inside a member's text
// is structural (texts escape theirs), so indenting the member is a matter of
// indenting after each one.
std::string store_file_text(const StoredValues& values)
{
    if (values.empty())
        return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const auto& [key, value] : values) {
        if (!first)
            out += ",\n";
        first = false;
        out += "  ";
        json_append_string(out, key);
        out += ": ";
        for (char c : json_pretty_text(*value)) {
            out += c;
            if (c == '\n')
                out += "  ";
        }
    }
    out += "\n}";
    return out;
}

} // namespace

class FileKvStore;

struct KvStoreService::Impl {
    explicit Impl(KvStoreServiceOptions opts) : options(opts) {}

    void start();
    void stop();
    void schedule_save(const std::shared_ptr<FileKvStore>& store);
    void flush();
    void saver_loop();

    KvStoreServiceOptions options;

    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::filesystem::path, std::shared_ptr<FileKvStore>> stores;
    // When each store with a pending save is due.
    std::map<FileKvStore*, Clock::time_point> due;
    bool stopping = false;
    std::thread saver;
};

class FileKvStore final : public KvStore, public std::enable_shared_from_this<FileKvStore> {
public:
    FileKvStore(std::filesystem::path file, StoredValues values, std::weak_ptr<KvStoreService::Impl> service)
        : m_file(std::move(file)), m_values(std::move(values)), m_service(std::move(service))
    {
    }

    std::optional<JsonValue> get(std::string_view key) const override
    {
        std::shared_ptr<const JsonValue> value;
        {
            std::lock_guard lock(m_guard);
            auto it = m_values.find(key);
            if (it == m_values.end())
                return std::nullopt;
            value = it->second;
        }
        return *value;
    }

    void set(std::string_view key, JsonValue value) override
    {
        auto shared = std::make_shared<const JsonValue>(std::move(value));
        {
            std::lock_guard lock(m_guard);
            auto [it, inserted] = m_values.try_emplace(std::string(key));
            // The old value goes when its last reader is done, outside the guard.
            std::swap(it->second, shared);
            m_unsaved = true;
        }
        if (auto service = m_service.lock())
            service->schedule_save(shared_from_this());
        else
            save(); // the service has ended: nothing would save this later
    }

    // Writes the current values when they differ from the file. Saves of one store
    // never overlap, and each writes a snapshot at least as new as the previous one.
    void save()
    {
        std::lock_guard save_lock(m_save_mutex);
        StoredValues snapshot;
        {
            std::lock_guard lock(m_guard);
            if (!m_unsaved)
                return;
            snapshot = m_values;
            m_unsaved = false;
        }
        auto saved = replace_file_atomically(m_file, store_file_text(snapshot));
        if (saved)
            return;
        print_stderr("Failed saving store " + m_file.string() + ": " + saved.error());
        std::lock_guard lock(m_guard);
        m_unsaved = true;
    }

private:
    const std::filesystem::path m_file;
    mutable std::mutex m_guard; // m_values and m_unsaved
    StoredValues m_values;
    bool m_unsaved = false;
    std::mutex m_save_mutex;
    std::weak_ptr<KvStoreService::Impl> m_service;
};

void KvStoreService::Impl::start()
{
    saver = std::thread([this] { saver_loop(); });
}

void KvStoreService::Impl::schedule_save(const std::shared_ptr<FileKvStore>& store)
{
    bool save_now = false;
    {
        std::lock_guard lock(mutex);
        if (stopping)
            save_now = true;
        else
            due[store.get()] = Clock::now() + options.save_delay;
    }
    if (save_now) {
        store->save();
        return;
    }
    wake.notify_all();
}

void KvStoreService::Impl::saver_loop()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (due.empty()) {
            wake.wait(lock);
            continue;
        }
        auto next = due.begin();
        for (auto it = due.begin(); it != due.end(); ++it)
            if (it->second < next->second)
                next = it;
        // A copy: the entry may go while the lock is released during the wait.
        const Clock::time_point deadline = next->second;
        if (Clock::now() < deadline) {
            wake.wait_until(lock, deadline);
            continue;
        }
        FileKvStore* store = next->first;
        due.erase(next);
        lock.unlock();
        store->save(); // stores live as long as the service
        lock.lock();
    }
}

void KvStoreService::Impl::flush()
{
    std::vector<std::shared_ptr<FileKvStore>> all;
    {
        std::lock_guard lock(mutex);
        due.clear();
        for (auto& [path, store] : stores)
            all.push_back(store);
    }
    for (auto& store : all)
        store->save();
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
    flush();
}

KvStoreService::KvStoreService(KvStoreServiceOptions options)
    : m_impl(std::make_shared<Impl>(options))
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
    Loaded loaded = load_file(key);
    auto store = std::make_shared<FileKvStore>(key, std::move(loaded.values), m_impl);
    m_impl->stores.emplace(key, store);
    return KvStoreOpened{.store = store, .unreadable = loaded.unreadable};
}

void KvStoreService::flush()
{
    m_impl->flush();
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
