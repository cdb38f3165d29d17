#pragma once

// The key-value store service: one in-memory store per file per process, saved
// whole to its file 100 ms after the last set (each set restarts the wait, up to
// 1 s after the first set not yet saved), and saved before the application ends
// when a save is pending.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "base/result.h"

namespace fenmarlo {

// A store file's text as it is made. A value writes its text to text() and marks
// with checkpoint() the places where the text so far may go out to the file, so
// that a large file is never held whole in memory.
class FileTextOut {
public:
    using Spill = std::function<void(std::string_view)>;

    // Everything stays in `text`.
    explicit FileTextOut(std::string& text) : m_text(text) {}
    // At a checkpoint, a text of `spill_from` bytes or more goes to `spill` and
    // `text` starts again empty.
    FileTextOut(std::string& text, Spill spill, std::size_t spill_from)
        : m_text(text), m_spill(std::move(spill)), m_spill_from(spill_from)
    {
    }

    std::string& text() { return m_text; }
    void checkpoint()
    {
        if (m_spill && m_text.size() >= m_spill_from) {
            m_spill(m_text);
            m_text.clear();
        }
    }

private:
    std::string& m_text;
    Spill m_spill;
    std::size_t m_spill_from = 0;
};

// A value held by a store. Stores share their values between readers and never
// change one in place: a set puts in a new value.
class StoredValue {
public:
    virtual ~StoredValue() = default;

    // The value as JSON: a copy.
    virtual JsonValue to_json_value() const = 0;
    // The value's text in the store file when it lies `depth` levels deep there:
    // exactly json_append_pretty of to_json_value(), its first line starting where
    // the text so far left off.
    virtual void append_file_text(FileTextOut& out, std::size_t depth) const = 0;
};

using StoredValuePtr = std::shared_ptr<const StoredValue>;

// A plain JSON value.
class JsonStoredValue final : public StoredValue {
public:
    explicit JsonStoredValue(JsonValue value) : m_value(std::move(value)) {}
    // A large value may go while memory has run out (a load that fails).
    ~JsonStoredValue() override { json_take_apart(m_value); }

    const JsonValue& value() const { return m_value; }
    JsonValue to_json_value() const override { return m_value; }
    void append_file_text(FileTextOut& out, std::size_t depth) const override
    {
        json_append_pretty(out.text(), m_value, depth);
    }

private:
    JsonValue m_value;
};

class KvStore {
public:
    virtual ~KvStore() = default;

    // A copy of the value under `key`, or nothing.
    virtual std::optional<JsonValue> get(std::string_view key) const = 0;
    // Replaces the value in memory at once and (re)starts the save delay.
    virtual void set(std::string_view key, JsonValue value) = 0;

    // Copies the store's file as it is on disk to a new file beside it; the copy's
    // path. A store without a file has nothing to copy, which is an error.
    virtual Result<std::filesystem::path> back_up_file();
    // The value under `key` itself, shared, or null. A store that keeps plain JSON
    // gives a copy of it.
    virtual StoredValuePtr get_value(std::string_view key) const;
    // Replaces the value like set does.
    virtual void set_value(std::string_view key, StoredValuePtr value);
    // Puts `replacement` in place of `expected` when that is still the value under
    // `key`, without counting as a set: no save follows. Only for a replacement
    // that reads and writes exactly as `expected` does (a decoded form of it, say).
    // A store that keeps plain JSON ignores it.
    virtual void substitute(std::string_view key, const StoredValuePtr& expected, StoredValuePtr replacement);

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

// One member of a loaded store file's top-level object.
struct StoreFileMember {
    std::string_view text; // the member's value and all that follows it
    std::shared_ptr<const void> file; // the file's text, which holds `text`
    std::size_t max_depth; // levels the value may nest at most
};

// What a reader made of a member: the value, and the length of the value's text
// at the start of the member's text; a null value when the reader did not take it.
struct StoredValueRead {
    StoredValuePtr value;
    std::size_t length = 0;
};

// Reads a member's value into a value that reads and writes exactly as the plain
// JSON of its text would, and may keep parts of the text by keeping the file's
// text; or declines, and the value is then read as plain JSON.
using StoredValueReader = std::function<StoredValueRead(const StoreFileMember& member)>;
using StoredValueReaders = std::map<std::string, StoredValueReader, std::less<>>;

// What the service's saver measures its waits by. The steady clock in the
// product; tests put in a clock that moves only when they move it.
class SaveClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~SaveClock() = default;
    virtual time_point now() = 0;
    // Waits on `wake`, whose mutex `lock` holds, until `deadline` has come (none:
    // for ever) or `wake` is notified; may return sooner, and the caller looks
    // again.
    virtual void wait(
        std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::optional<time_point> deadline) = 0;
};

struct KvStoreServiceOptions {
    // Quiet time after the last set before the file is written.
    std::chrono::milliseconds save_delay{100};
    // A steady stream of sets is still written this long after the first of them.
    std::chrono::milliseconds max_save_delay{1000};
    // A failed save is tried again by itself after this wait, doubled after each
    // further failure up to max_retry_delay, until one succeeds; a set in between
    // saves after save_delay as always.
    std::chrono::milliseconds retry_delay{1000};
    std::chrono::milliseconds max_retry_delay{30000};
    // Null: the steady clock.
    std::shared_ptr<SaveClock> clock = nullptr;
    // Told, on the thread that saved, of the first failed save of a store after
    // one that succeeded (or after the open), with the reason; may be empty.
    std::function<void(std::string_view reason)> on_save_failed = {};
    // Told of the save that succeeds after failed ones; may be empty.
    std::function<void()> on_save_recovered = {};
    // Readers of the members under these keys when a file is loaded.
    StoredValueReaders value_readers = {};
};

// Owns the stores of one application: opening the same file again gives the same
// store, read from disk only the first time. The first open of a file takes its
// lock for as long as the service lives (another process using the same file is
// refused), removes what saves cut short by a crash left behind, and refuses
// anything but a regular file or a link to one. A save replaces the file
// atomically (never a half-written file, even when the process dies mid-save;
// through a link, the file it points to) with a file only its owner can read,
// since tool-server settings may hold secrets. A failed save (running out of
// memory included) goes to standard error and to on_save_failed; the store stays
// marked as unsaved and is saved again by itself (retry_delay), by the next set
// or by the final flush, whichever comes first.
class KvStoreService {
public:
    explicit KvStoreService(KvStoreServiceOptions options = {});
    // Saves every store with unsaved changes.
    ~KvStoreService();
    KvStoreService(const KvStoreService&) = delete;
    KvStoreService& operator=(const KvStoreService&) = delete;

    Result<KvStoreOpened> open(const std::filesystem::path& file);

    // Saves every store with unsaved changes now and waits for saves in progress;
    // the application calls it before it ends. Fails with the reasons of the
    // stores that could not be saved.
    Result<void> flush();

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

// Where the application keeps its files: $XDG_DATA_HOME (else ~/.local/share) on
// Linux, ~/Library/Application Support on macOS, followed by "dev.fenmarlo.app".
Result<std::filesystem::path> application_data_directory();

} // namespace fenmarlo
