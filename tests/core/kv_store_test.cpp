#include "kvstore/kv_store.h"
#include "store/records.h"
#include "kvstore/store_file.h"

#include "manual_clock.h"
#include "store_file_text.h"
#include "temp_dir.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace fenmarlo;
using namespace std::chrono_literals;
using fenmarlo::testing::default_store_file_text;
using fenmarlo::testing::ManualClock;
using fenmarlo::testing::read_file;
using fenmarlo::testing::TempDir;
using fenmarlo::testing::wait_for;
using fenmarlo::testing::write_file;

namespace {

KvStoreOpened open_store(KvStoreService& service, const std::filesystem::path& file)
{
    auto opened = service.open(file);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return std::move(opened).value();
}

unsigned file_mode(const std::filesystem::path& file)
{
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_mode & 0777;
}

std::set<std::string> directory_names(const std::filesystem::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// What a service tells of its saves, from whichever thread saved.
class SaveReports {
public:
    void add(std::string text)
    {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(std::move(text));
    }
    std::vector<std::string> get()
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

// Names of the temporary files that saves of `file_name` make.
std::set<std::string> temp_files(const std::filesystem::path& directory, const std::string& file_name = "store.json")
{
    std::set<std::string> names;
    for (const auto& name : directory_names(directory))
        if (name.starts_with(file_name + ".tmp-") && name.size() == file_name.size() + 11)
            names.insert(name);
    return names;
}

} // namespace

TEST(KvStore, MissingFileGivesEmptyStore)
{
    TempDir dir;
    KvStoreService service;
    auto opened = open_store(service, dir / "store.json");
    EXPECT_FALSE(opened.unreadable);
    EXPECT_EQ(opened.store->get("flow-store"), std::nullopt);
}

TEST(KvStore, UnreadableFileGivesEmptyStoreReportedOnceAndLeftAlone)
{
    const std::string contents[] = {"", "not json", "{\"a\": 1", "[1, 2]", "\"text\"", "null", "7", "{\"a\": 1} x",
        std::string("{\"a\": 1}\0", 9), std::string("{\"a\": 1\0}", 9)};
    for (const std::string& content : contents) {
        TempDir dir;
        write_file(dir / "store.json", content);
        {
            KvStoreService service;
            auto first = open_store(service, dir / "store.json");
            EXPECT_TRUE(first.unreadable) << content;
            EXPECT_EQ(first.store->get("flow-store"), std::nullopt) << content;
            auto second = open_store(service, dir / "store.json");
            EXPECT_FALSE(second.unreadable) << content;
            EXPECT_EQ(second.store, first.store);
        }
        // Nothing was set, so nothing was saved over the file.
        EXPECT_EQ(read_file(dir / "store.json"), content);
    }
}

// Reading a FIFO would wait for a writer for ever; nothing but a regular file (or
// a link to one) is read, and the open fails instead.
TEST(KvStore, AnythingButARegularFileIsRefusedAtOpen)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> make;
    };
    const Case cases[] = {
        {"directory", [](const auto& file) { std::filesystem::create_directory(file); }},
        {"FIFO", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"link to a FIFO",
            [](const auto& file) {
                ASSERT_EQ(::mkfifo((file.string() + ".fifo").c_str(), 0600), 0);
                std::filesystem::create_symlink(file.filename().string() + ".fifo", file);
            }},
        {"link to a device", [](const auto& file) { std::filesystem::create_symlink("/dev/null", file); }},
        {"link to itself", [](const auto& file) { std::filesystem::create_symlink(file.filename(), file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir / "store.json";
        c.make(file);
        KvStoreService service;
        auto opened = service.open(file);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), "The store " + file.string() + " is not a regular file");
    }
}

TEST(KvStore, SameFileGivesSameStoreLoadedOnce)
{
    TempDir dir;
    write_file(dir / "store.json", R"({"flow-store": {"n": 1}})");
    KvStoreService service;
    auto first = open_store(service, dir / "store.json");
    write_file(dir / "store.json", R"({"flow-store": {"n": 2}})");
    auto again = open_store(service, dir.path() / "." / "store.json");
    EXPECT_EQ(again.store, first.store);
    EXPECT_EQ(again.store->get("flow-store"), (JsonValue{{"n", 1}}));

    auto other = open_store(service, dir / "other.json");
    EXPECT_NE(other.store, first.store);
}

TEST(KvStore, GetReturnsCopyAndSetReplaces)
{
    TempDir dir;
    KvStoreService service;
    auto store = open_store(service, dir / "store.json").store;
    store->set("flow-store", {{"n", 1}});
    auto copy = store->get("flow-store");
    ASSERT_TRUE(copy);
    (*copy)["n"] = 99;
    EXPECT_EQ(store->get("flow-store"), (JsonValue{{"n", 1}}));
    store->set("flow-store", JsonValue::array());
    EXPECT_EQ(store->get("flow-store"), JsonValue::array());
}

TEST(KvStore, DefaultDocumentIsSavedAsEightLines)
{
    TempDir dir;
    KvStoreService service;
    open_store(service, dir / "store.json").store->set("flow-store", FlowStore::make_default().to_json_value());
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir / "store.json"); }));
    EXPECT_EQ(read_file(dir / "store.json"), default_store_file_text);
}

// The file is the pretty text of the object of all keys, whatever the values hold.
TEST(KvStore, FileIsThePrettyTextOfAllValues)
{
    const char* values[] = {
        "{}",
        "[]",
        "null",
        "\"line\\nbreak and \\\"quotes\\\"\"",
        "1.5",
        R"({"a": [1, {"b": [], "c": {}}, [[]]], "t": "x\ny"})",
        R"([{"deep": {"deeper": {"deepest": [true, false, null]}}}])",
    };
    for (const char* text : values) {
        TempDir dir;
        JsonValue value = json_parse_text(text).value();
        JsonValue whole = {{"a", 1}, {"key", value}, {"z", value}};
        {
            KvStoreService service;
            auto store = open_store(service, dir / "store.json").store;
            for (auto& [key, member] : whole.items())
                store->set(key, member);
        }
        EXPECT_EQ(read_file(dir / "store.json"), json_pretty_text(whole)) << text;
    }
}

TEST(KvStore, SetsWithinTheDelayGiveOneSave)
{
    TempDir dir;
    const auto delay = 1000ms;
    KvStoreService service({.save_delay = delay, .max_save_delay = 10 * delay});
    auto store = open_store(service, dir / "store.json").store;
    auto file = dir / "store.json";

    auto first_set = std::chrono::steady_clock::now();
    store->set("k", 1);
    store->set("k", 2);
    auto second_set = std::chrono::steady_clock::now();
    ASSERT_LT(second_set - first_set, delay);
    EXPECT_FALSE(std::filesystem::exists(file));

    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(file); }));
    // (less a little: the wait started inside the second set)
    EXPECT_GE(std::chrono::steady_clock::now() - second_set, delay - 50ms);
    EXPECT_EQ(read_file(file), "{\n  \"k\": 2\n}");
    // Nothing is left to save: a flush, which writes every store with unsaved
    // changes, would bring the file back.
    std::filesystem::remove(file);
    ASSERT_TRUE(service.flush().ok());
    EXPECT_FALSE(std::filesystem::exists(file));
}

namespace {

// Where the saver's next deadline lies from the start of the manual clock; -1
// when nothing is due, -2 when the saver was not seen waiting.
long long deadline_ms(ManualClock& clock)
{
    auto waited = clock.saver_waits();
    if (!waited)
        return -2;
    return *waited ? clock.since_start(**waited).count() : -1;
}

} // namespace

TEST(KvStore, EachSetRestartsTheWait)
{
    TempDir dir;
    auto file = dir / "store.json";
    auto clock = std::make_shared<ManualClock>();
    KvStoreService service({.save_delay = 1000ms, .max_save_delay = 10000ms, .clock = clock});
    auto store = open_store(service, file).store;

    store->set("k", 1);
    clock->advance(0ms); // the saver looks again after the set
    EXPECT_EQ(deadline_ms(*clock), 1000);
    clock->advance(500ms);
    store->set("k", 2);
    clock->advance(0ms);
    // Due a whole delay after the second set, not at the first one's deadline.
    EXPECT_EQ(deadline_ms(*clock), 1500);
    clock->advance(999ms);
    EXPECT_EQ(deadline_ms(*clock), 1500);
    EXPECT_FALSE(std::filesystem::exists(file));
    clock->advance(1ms);
    EXPECT_EQ(deadline_ms(*clock), -1);
    EXPECT_EQ(read_file(file), "{\n  \"k\": 2\n}");
}

// A failed save is not left until the next change: it is tried again after 1 s,
// 2 s, 4 s and so on up to 30 s, until the file can be written; the streak is
// reported once at its start and once at its end.
TEST(KvStore, AFailedSaveIsTriedAgainByItselfWithAGrowingWait)
{
    TempDir dir;
    auto file = dir / "store.json";
    auto clock = std::make_shared<ManualClock>();
    SaveReports reports;
    auto reported = [&] { return reports.get(); };
    KvStoreService service({
        .save_delay = 100ms,
        .clock = clock,
        .on_save_failed = [&](std::string_view reason) { reports.add("failed: " + std::string(reason)); },
        .on_save_recovered = [&] { reports.add("recovered"); },
    });
    auto store = open_store(service, file).store;
    const std::string failed = "failed: Failed replacing " + file.string() + ": Is a directory";

    for (int streak = 1; streak <= 2; ++streak) {
        SCOPED_TRACE(streak);
        std::filesystem::create_directory(file);
        store->set("k", streak);
        clock->advance(0ms);
        long long now = deadline_ms(*clock);
        ASSERT_GT(now, 0);
        clock->advance(100ms);
        const long long waits[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
        for (long long wait : waits) {
            EXPECT_EQ(deadline_ms(*clock) - now, wait);
            clock->advance(std::chrono::milliseconds(wait));
            now += wait;
        }
        EXPECT_EQ(deadline_ms(*clock) - now, 30000);
        EXPECT_EQ(reported().size(), 2u * streak - 1);
        EXPECT_EQ(reported().back(), failed);

        // No new change comes; the next try finds room and saves what was kept.
        std::filesystem::remove(file);
        clock->advance(30000ms);
        EXPECT_EQ(deadline_ms(*clock), -1);
        EXPECT_EQ(read_file(file), "{\n  \"k\": " + std::to_string(streak) + "\n}");
        EXPECT_EQ(reported().back(), "recovered");
        std::filesystem::remove(file);
    }
    EXPECT_EQ(reported(), (std::vector<std::string>{failed, "recovered", failed, "recovered"}));
}

TEST(KvStore, OtherTopLevelMembersAreKept)
{
    TempDir dir;
    auto file = dir / "store.json";
    write_file(file, R"({"window": {"w": 800}, "flow-store": {"old": true}, "a": [1]})");
    {
        KvStoreService service;
        open_store(service, file).store->set("flow-store", {{"new", true}});
    }
    EXPECT_EQ(read_file(file),
        "{\n"
        "  \"a\": [\n"
        "    1\n"
        "  ],\n"
        "  \"flow-store\": {\n"
        "    \"new\": true\n"
        "  },\n"
        "  \"window\": {\n"
        "    \"w\": 800\n"
        "  }\n"
        "}");
}

TEST(KvStore, ValuesAsDeepAsParsedTextLoadAgainFromTheirPlaceInTheDocument)
{
    // A script result or a command argument may be nested as deep as the parser
    // takes; the document then holds it some levels further down, in a run's edge
    // value or a node's data.
    JsonValue deep = JsonValue::array();
    for (std::size_t level = 1; level < json_max_depth; ++level)
        deep = JsonValue::array({std::move(deep)});
    JsonValue document = {
        {"runs", {{"r", {{"edge_values", JsonValue::array({{{"value", deep}}})}}}}},
        {"flows", {{"f", {{"nodes", JsonValue::array({{{"data", {{"d", deep}}}}})}}}}},
    };
    TempDir dir;
    {
        KvStoreService service;
        open_store(service, dir / "store.json").store->set("flow-store", document);
    }
    KvStoreService later;
    auto reopened = open_store(later, dir / "store.json");
    EXPECT_FALSE(reopened.unreadable);
    EXPECT_TRUE(reopened.store->get("flow-store") == document);
}

TEST(KvStore, FlushAndShutdownSavePendingStores)
{
    TempDir dir;
    KvStoreService service({.save_delay = std::chrono::hours(1), .max_save_delay = std::chrono::hours(1)});
    auto first = open_store(service, dir / "one.json").store;
    auto second = open_store(service, dir / "two.json").store;
    first->set("k", "one");
    ASSERT_TRUE(service.flush().ok());
    EXPECT_EQ(read_file(dir / "one.json"), "{\n  \"k\": \"one\"\n}");
    EXPECT_FALSE(std::filesystem::exists(dir / "two.json"));

    {
        KvStoreService short_lived({.save_delay = std::chrono::hours(1), .max_save_delay = std::chrono::hours(1)});
        open_store(short_lived, dir / "three.json").store->set("k", 3);
    }
    EXPECT_EQ(read_file(dir / "three.json"), "{\n  \"k\": 3\n}");
}

TEST(KvStore, SaveCreatesDataDirectoryAndOwnerOnlyFile)
{
    TempDir dir;
    auto file = dir.path() / "data" / "dev.fenmarlo.app" / "store.json";
    {
        KvStoreService service;
        open_store(service, file).store->set("k", 1);
    }
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(file_mode(file), 0600u);
    // The file and its lock: no temporary file is left beside them.
    EXPECT_EQ(directory_names(file.parent_path()), (std::set<std::string>{"store.json", "store.lock"}));
}

TEST(KvStore, ReplacedFileBecomesOwnerOnly)
{
    TempDir dir;
    auto file = dir / "store.json";
    write_file(file, "{}");
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    {
        KvStoreService service;
        open_store(service, file).store->set("k", 1);
    }
    EXPECT_EQ(file_mode(file), 0600u);
}

TEST(KvStore, FailedSaveIsRetriedByTheNextFlush)
{
    TempDir dir;
    auto file = dir / "store.json";
    KvStoreService service({.save_delay = std::chrono::hours(1),
        .max_save_delay = std::chrono::hours(1),
        .retry_delay = std::chrono::hours(1)});
    auto store = open_store(service, file).store;
    // A directory in place of the file makes every save fail.
    std::filesystem::create_directory(file);
    store->set("k", 1);
    auto failed = service.flush();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed replacing " + file.string() + ": Is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(file));

    std::filesystem::remove(file);
    EXPECT_TRUE(service.flush().ok());
    EXPECT_EQ(read_file(file), "{\n  \"k\": 1\n}");
}

namespace {

// The kv_store_writer tool as a child process, its standard output in a pipe that
// is read line by line and drained before the child is reaped.
class Writer {
public:
    explicit Writer(const std::filesystem::path& file)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string path = file.string();
        char* argv[] = {const_cast<char*>(FENMARLO_KV_STORE_WRITER), path.data(), nullptr};
        int spawned = ::posix_spawn(&m_pid, FENMARLO_KV_STORE_WRITER, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start the writer");
    }
    ~Writer()
    {
        if (m_pid > 0)
            kill_and_drain();
        ::close(m_out);
    }

    pid_t pid() const { return m_pid; }

    // The next line; nothing when the writer ended or wrote nothing for a minute.
    std::optional<std::string> next_line()
    {
        for (;;) {
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                lines.push_back(line);
                return line;
            }
            pollfd ready{.fd = m_out, .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, 60000) <= 0)
                return std::nullopt;
            char chunk[256];
            ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // SIGKILL, then every line written before it, then the exit status.
    int kill_and_drain()
    {
        ::kill(m_pid, SIGKILL);
        while (next_line()) {}
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

    std::vector<std::string> lines;

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

std::int64_t saved_generation(const std::filesystem::path& file)
{
    auto parsed = json_parse_text(read_file(file));
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    if (!parsed.ok())
        return -2;
    const JsonValue& value = parsed.value();
    EXPECT_EQ(value.value("other", ""), "kept");
    const JsonValue& document = value.at("flow-store");
    std::int64_t generation = document.at("generation").get<std::int64_t>();
    const JsonValue& items = document.at("items");
    if (generation >= 0) {
        EXPECT_EQ(items.size(), 20000u);
        for (const auto& item : items)
            if (item != generation) {
                ADD_FAILURE() << "items of two saves in one file";
                break;
            }
    }
    return generation;
}

} // namespace

// Kills a process that saves over and over at random points of its saves: the
// file is always one complete save, the last finished one or the one that was
// being written. The writer says when each save starts and finishes, so the test
// knows where each kill landed, and goes on until kills have landed both inside
// saves and between them, however fast or slow the machine is.
TEST(KvStore, ProcessKilledWhileSavingLeavesACompleteFile)
{
    TempDir dir;
    auto file = dir / "store.json";
    write_file(file, R"({"other": "kept", "flow-store": {"generation": -1, "items": []}})");
    std::mt19937 random(std::random_device{}());

    constexpr int wanted = 3;
    int inside = 0;
    int between = 0;
    for (int round = 0; round < 400 && (inside < wanted || between < wanted); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each writer removes what the kill before it left; at most one save was cut short since.
        ASSERT_LE(temp_files(dir.path()).size(), 1u);
        // Each writer counts from 0: before its first save the file holds what the last one left.
        const std::int64_t before = saved_generation(file);
        Writer writer(file);
        // Right after save g starts or finishes, now or a moment later. The moment
        // only spreads the kills over the save; where each landed is read from the
        // writer's last line, whatever the machine's speed.
        const std::string target = std::string(random() % 2 ? "S " : "F ") + std::to_string(random() % 3);
        const auto extra = std::chrono::microseconds(random() % 3 == 0 ? random() % 3000 : 0);
        std::optional<std::string> line;
        while ((line = writer.next_line()) && *line != target) {}
        ASSERT_TRUE(line) << "the writer stopped before " << target;
        if (extra.count() > 0)
            std::this_thread::sleep_for(extra);
        int status = writer.kill_and_drain();
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";

        const std::string last = writer.lines.back();
        const std::int64_t generation = std::stoll(last.substr(2));
        const std::int64_t found = saved_generation(file);
        if (last[0] == 'S') {
            ++inside;
            const std::int64_t finished = generation == 0 ? before : generation - 1;
            EXPECT_TRUE(found == finished || found == generation) << last << ", file has " << found;
        } else {
            ++between;
            EXPECT_EQ(found, generation) << last;
        }
        if (::testing::Test::HasFailure())
            return;
    }
    EXPECT_GE(inside, wanted);
    EXPECT_GE(between, wanted);

    // The next process to open the store removes what the last kill left.
    KvStoreService service;
    open_store(service, file);
    EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(KvStore, SecondUserOfAFileIsRefusedWhileTheFirstHoldsIt)
{
    TempDir dir;
    auto file = dir / "store.json";
    const std::string text = R"({"flow-store": {"n": 1}})";
    write_file(file, text);
    const std::string in_use = "The store " + file.string() + " is in use by another fenmarlo process";

    // Another process: its pid is in the lock file and in the text.
    Writer writer(file);
    ASSERT_EQ(writer.next_line(), "S 0");
    EXPECT_EQ(read_file(dir / "store.lock"), std::to_string(writer.pid()) + "\n");
    {
        KvStoreService service;
        auto refused = service.open(file);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), in_use + " (pid " + std::to_string(writer.pid()) + ")");
        EXPECT_TRUE(is_store_in_use_error(refused.error()));
    }
    // The kernel lets go of the lock of a killed process.
    writer.kill_and_drain();
    {
        KvStoreService service;
        auto store = open_store(service, file).store;
        EXPECT_EQ(read_file(dir / "store.lock"), std::to_string(::getpid()) + "\n");

        // A second service in this process is refused as well, and changes nothing.
        KvStoreService second;
        auto refused = second.open(file);
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error().starts_with(in_use)) << refused.error();
        EXPECT_EQ(read_file(dir / "store.lock"), std::to_string(::getpid()) + "\n");
        // Opened and refused once, a second try is refused again (no store was made).
        EXPECT_FALSE(second.open(file).ok());
    }
    // Released with the service that held it.
    KvStoreService later;
    EXPECT_TRUE(later.open(file).ok());
}

TEST(KvStore, OpenRemovesLeftoversOfCutShortSavesOnly)
{
    TempDir dir;
    auto file = dir / "store.json";
    const std::set<std::string> leftovers = {"store.json.tmp-AbC123", "store.json.tmp-zzzzzz", "store.json.tmp-000000"};
    const std::set<std::string> kept = {
        "store.json.tmp-abc",
        "store.json.tmp-abcdefg",
        "store.json.tmp-ab-cd_",
        "other.json.tmp-abc123",
        "store.json.tmp-abc123.keep",
        "store.json.bak-20261216T131650Z",
        "xstore.json.tmp-abc123",
    };
    auto make_files = [&] {
        for (const auto& name : leftovers)
            write_file(dir / name, "a whole copy of the store");
        for (const auto& name : kept)
            write_file(dir / name, "not ours");
        // Only files: a directory or a link of that name is not what a save makes.
        std::filesystem::create_directory(dir / "store.json.tmp-dir123");
        std::filesystem::create_symlink("store.json", dir / "store.json.tmp-lnk123");
    };

    // A process that does not hold the lock leaves them: one of them may be the
    // holder's save in progress.
    {
        Writer holder(file);
        ASSERT_EQ(holder.next_line(), "S 0");
        make_files();
        KvStoreService refused;
        EXPECT_FALSE(refused.open(file).ok());
        auto names = directory_names(dir.path());
        for (const auto& name : leftovers)
            EXPECT_TRUE(names.contains(name)) << name;
    }

    KvStoreService service;
    open_store(service, file);
    auto names = directory_names(dir.path());
    for (const auto& name : leftovers)
        EXPECT_FALSE(names.contains(name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(names.contains(name)) << name;
    // The killed holder's own cut-short save, if the kill left one, went too.
    EXPECT_EQ(temp_files(dir.path()),
        (std::set<std::string>{"store.json.tmp-ab-cd_", "store.json.tmp-dir123", "store.json.tmp-lnk123"}));
}

// A store.json that links elsewhere (a synced folder, say) stays a link: the file
// it points to is the one that changes, and the temporary file is made beside it.
TEST(KvStore, SaveThroughALinkReplacesWhatItPointsTo)
{
    struct Case {
        const char* name;
        // The link's target as written in the link, and where that is from the data directory.
        std::vector<std::pair<std::string, std::string>> links; // link name in data -> target text
        std::string target; // relative to the temp root
        bool target_exists;
    };
    const Case cases[] = {
        {"relative", {{"store.json", "../synced/flows.json"}}, "synced/flows.json", true},
        {"chain", {{"store.json", "middle.json"}, {"middle.json", "../synced/flows.json"}}, "synced/flows.json", true},
        {"to a file not yet there", {{"store.json", "../synced/new.json"}}, "synced/new.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        std::filesystem::create_directories(root / "data");
        std::filesystem::create_directories(root / "synced");
        for (const auto& [link, target] : c.links)
            std::filesystem::create_symlink(target, root.path() / "data" / link);
        auto target = root / c.target;
        write_file(root / "synced/flows.json.tmp-Left01", "left by a crash");
        if (c.target_exists)
            write_file(target, R"({"k": "old", "other": true})");
        auto file = root.path() / "data" / "store.json";
        {
            KvStoreService service({.save_delay = std::chrono::hours(1), .max_save_delay = std::chrono::hours(1)});
            auto opened = open_store(service, file);
            EXPECT_FALSE(opened.unreadable);
            EXPECT_EQ(opened.store->get("k"), c.target_exists ? std::optional<JsonValue>("old") : std::nullopt);
            // What a crash left beside the target goes too.
            EXPECT_EQ(std::filesystem::exists(root / "synced/flows.json.tmp-Left01"), c.target != "synced/flows.json");
            opened.store->set("k", "new");
            ASSERT_TRUE(service.flush().ok());
        }
        EXPECT_TRUE(std::filesystem::is_symlink(file));
        EXPECT_EQ(std::filesystem::read_symlink(file), c.links[0].second);
        auto saved = json_parse_text(read_file(target));
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(saved.value()["k"], "new");
        EXPECT_EQ(file_mode(target), 0600u);
        EXPECT_TRUE(temp_files(root / "data").empty());
        EXPECT_TRUE(temp_files(root / "synced", target.filename().string()).empty());
    }
}

TEST(KvStore, ASteadyStreamOfSetsIsSavedWithinTheLongestDelay)
{
    TempDir dir;
    auto file = dir / "store.json";
    // The quiet time never comes: only the bound on the delay can save.
    const auto longest = 300ms;
    KvStoreService service({.save_delay = std::chrono::hours(1), .max_save_delay = longest});
    auto store = open_store(service, file).store;

    auto first_set = std::chrono::steady_clock::now();
    int value = 0;
    auto keep_setting_until = [&](auto done) {
        bool met = wait_for([&] {
            store->set("k", ++value);
            return done();
        });
        EXPECT_TRUE(met);
    };
    keep_setting_until([&] { return std::filesystem::exists(file); });
    EXPECT_GE(std::chrono::steady_clock::now() - first_set, longest - 50ms);

    // The bound counts again from the first set after that save.
    const std::string first_save = read_file(file);
    keep_setting_until([&] { return read_file(file) != first_save; });
    auto saved = json_parse_text(read_file(file));
    ASSERT_TRUE(saved.ok());
    EXPECT_LE(saved.value()["k"].get<int>(), value);
}

TEST(KvStore, FailedSavesAreReportedOncePerStreak)
{
    TempDir dir;
    auto file = dir / "store.json";
    std::vector<std::string> reports;
    KvStoreService service({
        .save_delay = std::chrono::hours(1),
        .max_save_delay = std::chrono::hours(1),
        .retry_delay = std::chrono::hours(1),
        .on_save_failed = [&](std::string_view reason) { reports.push_back("failed: " + std::string(reason)); },
        .on_save_recovered = [&] { reports.push_back("recovered"); },
    });
    auto store = open_store(service, file).store;
    const std::string reason = "Failed replacing " + file.string() + ": Is a directory";

    std::filesystem::create_directory(file);
    store->set("k", 1);
    EXPECT_FALSE(service.flush().ok());
    store->set("k", 2);
    EXPECT_FALSE(service.flush().ok());
    // Nothing changed since: the failed save is tried again, still once reported.
    EXPECT_FALSE(service.flush().ok());
    EXPECT_EQ(reports, std::vector<std::string>{"failed: " + reason});

    std::filesystem::remove(file);
    EXPECT_TRUE(service.flush().ok());
    EXPECT_EQ(read_file(file), "{\n  \"k\": 2\n}");
    // A flush with nothing to save ends no streak and starts none.
    EXPECT_TRUE(service.flush().ok());
    EXPECT_EQ(reports, (std::vector<std::string>{"failed: " + reason, "recovered"}));

    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    store->set("k", 3);
    EXPECT_FALSE(service.flush().ok());
    EXPECT_EQ(reports, (std::vector<std::string>{"failed: " + reason, "recovered", "failed: " + reason}));
}

TEST(KvStore, TheSaverThreadReportsAFailedSaveAndTriesAgainAtTheNext)
{
    TempDir dir;
    auto file = dir / "store.json";
    SaveReports reports;
    auto reported = [&] { return reports.get(); };
    KvStoreService service({
        .save_delay = 10ms,
        .retry_delay = std::chrono::hours(1),
        .on_save_failed = [&](std::string_view reason) { reports.add(std::string(reason)); },
        .on_save_recovered = [&] { reports.add("recovered"); },
    });
    auto store = open_store(service, file).store;
    std::filesystem::create_directory(file);
    store->set("k", 1);
    ASSERT_TRUE(wait_for([&] { return !reported().empty(); }));
    std::filesystem::remove(file);
    store->set("k", 2);
    ASSERT_TRUE(wait_for([&] { return reported().size() == 2; }));
    EXPECT_EQ(
        reported(), (std::vector<std::string>{"Failed replacing " + file.string() + ": Is a directory", "recovered"}));
    EXPECT_EQ(read_file(file), "{\n  \"k\": 2\n}");
}

TEST(KvStore, BackUpCopiesTheFileBesideItAndNeverOverAnotherCopy)
{
    TempDir dir;
    auto file = dir / "store.json";
    const std::string text = "{\"flow-store\": 1 stray byte";
    write_file(file, text);
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    KvStoreService service;
    auto opened = open_store(service, file);
    ASSERT_TRUE(opened.unreadable);

    // Copies made in the same second take the next number.
    std::set<std::filesystem::path> copies;
    for (int i = 0; i < 3; ++i) {
        auto backup = opened.store->back_up_file();
        ASSERT_TRUE(backup.ok()) << backup.error();
        copies.insert(backup.value());
        EXPECT_EQ(backup->parent_path(), dir.path());
        std::string name = backup->filename().string();
        // store.json.bak-20261216T131650Z, or with "-2", "-3" after it
        ASSERT_GE(name.size(), 30u) << name;
        EXPECT_TRUE(name.starts_with("store.json.bak-")) << name;
        EXPECT_EQ(name[23], 'T') << name;
        EXPECT_EQ(name[30], 'Z') << name;
        EXPECT_EQ(read_file(backup.value()), text);
        EXPECT_EQ(file_mode(backup.value()), 0600u);
    }
    EXPECT_EQ(copies.size(), 3u);
    EXPECT_EQ(read_file(file), text);
}

TEST(KvStore, BackUpTakesTheNextNumberWhenTheNameIsTaken)
{
    TempDir dir;
    auto file = dir / "store.json";
    write_file(file, "{}");
    KvStoreService service;
    auto store = open_store(service, file).store;
    // Every name of the next minute is taken already.
    auto now = std::chrono::system_clock::now();
    for (int second = 0; second <= 60; ++second) {
        std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(second));
        std::tm parts{};
        ::gmtime_r(&t, &parts);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
        write_file(dir / ("store.json.bak-" + std::string(stamp)), "an older copy");
    }
    auto backup = store->back_up_file();
    ASSERT_TRUE(backup.ok()) << backup.error();
    EXPECT_TRUE(backup->filename().string().ends_with("Z-2")) << backup.value();
    EXPECT_EQ(read_file(backup.value()), "{}");
    for (const auto& name : directory_names(dir.path())) {
        if (name.starts_with("store.json.bak-") && !name.ends_with("-2")) {
            EXPECT_EQ(read_file(dir / name), "an older copy");
        }
    }
}

TEST(KvStore, BackUpFailsWithTheReason)
{
    struct Case {
        const char* name;
        std::string file_name;
        // Makes the file before the open and changes it after.
        std::function<void(const std::filesystem::path& file)> make;
        std::function<void(const std::filesystem::path& file)> after_open;
        // "STAMP" stands for the time in the name of the copy.
        std::string reason; // "FILE" stands for the store file
    };
    const auto regular = [](const std::filesystem::path& file) { write_file(file, "{}"); };
    const auto nothing = [](const std::filesystem::path&) {};
    const Case cases[] = {
        // Reading it fails (as a bad disk would) even for root.
        {"unreadable file", "store.json",
            [](const auto& file) { std::filesystem::create_symlink("/proc/self/mem", file); }, nothing,
            "Failed reading FILE: Input/output error"},
        {"no room for the name", std::string(240, 'n') + ".json", regular, nothing,
            "Failed creating FILE.bak-STAMP: File name too long"},
        {"file gone", "store.json", regular, [](const auto& file) { std::filesystem::remove(file); },
            "Failed reading FILE: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir / c.file_name;
        c.make(file);
        KvStoreService service;
        auto store = open_store(service, file).store;
        c.after_open(file);
        std::string expected = c.reason;
        expected.replace(expected.find("FILE"), 4, file.string());
        auto backup = store->back_up_file();
        ASSERT_FALSE(backup.ok());
        if (auto stamp = expected.find("STAMP"); stamp != std::string::npos)
            expected.replace(stamp, 5, backup.error().substr(stamp, 16));
        EXPECT_EQ(backup.error(), expected);
        // No partial copy is left.
        for (const auto& name : directory_names(dir.path()))
            EXPECT_EQ(name.find(".bak-"), std::string::npos) << name;
    }
}

TEST(KvStore, ApplicationDataDirectory)
{
    const char* saved_xdg = std::getenv("XDG_DATA_HOME");
    const char* saved_home = std::getenv("HOME");
    std::string xdg = saved_xdg ? saved_xdg : "";
    std::string home = saved_home ? saved_home : "";

    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_DATA_HOME", "/data/xdg", 1);
    EXPECT_EQ(application_data_directory().value(), "/data/xdg/dev.fenmarlo.app");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(application_data_directory().value(), "/home/someone/.local/share/dev.fenmarlo.app");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(application_data_directory().value(), "/home/someone/.local/share/dev.fenmarlo.app");
    ::unsetenv("HOME");
    EXPECT_FALSE(application_data_directory().ok());

    saved_home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
    saved_xdg ? ::setenv("XDG_DATA_HOME", xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
}
