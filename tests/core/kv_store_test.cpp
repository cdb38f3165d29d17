#include "kv_store.h"
#include "records.h"

#include "store_file_text.h"
#include "temp_dir.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

using namespace fenmarlo;
using namespace std::chrono_literals;
using fenmarlo::testing::default_store_file_text;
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
    const char* contents[] = {"", "not json", "{\"a\": 1", "[1, 2]", "\"text\"", "null", "7", "{\"a\": 1} x"};
    for (const char* content : contents) {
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

TEST(KvStore, DirectoryInPlaceOfFileIsUnreadable)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "store.json");
    KvStoreService service;
    EXPECT_TRUE(open_store(service, dir / "store.json").unreadable);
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
        "{}", "[]", "null", "\"line\\nbreak and \\\"quotes\\\"\"", "1.5",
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
    KvStoreService service({.save_delay = delay});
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
    // A second save would bring the file back.
    std::filesystem::remove(file);
    std::this_thread::sleep_for(3 * delay);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(KvStore, EachSetRestartsTheWait)
{
    TempDir dir;
    const auto delay = 1000ms;
    KvStoreService service({.save_delay = delay});
    auto store = open_store(service, dir / "store.json").store;
    auto file = dir / "store.json";

    auto first_set = std::chrono::steady_clock::now();
    store->set("k", 1);
    std::this_thread::sleep_for(delay / 2);
    store->set("k", 2);
    auto last_set = std::chrono::steady_clock::now();
    if (last_set - first_set >= delay - 50ms)
        GTEST_SKIP() << "too slow to set twice within the delay";
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(file); }));
    EXPECT_GE(std::chrono::steady_clock::now() - last_set, delay - 50ms);
    EXPECT_EQ(read_file(file), "{\n  \"k\": 2\n}");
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
    EXPECT_EQ(read_file(file), "{\n"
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
    KvStoreService service({.save_delay = std::chrono::hours(1)});
    auto first = open_store(service, dir / "one.json").store;
    auto second = open_store(service, dir / "two.json").store;
    first->set("k", "one");
    service.flush();
    EXPECT_EQ(read_file(dir / "one.json"), "{\n  \"k\": \"one\"\n}");
    EXPECT_FALSE(std::filesystem::exists(dir / "two.json"));

    {
        KvStoreService short_lived({.save_delay = std::chrono::hours(1)});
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
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Only the file itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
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
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(KvStore, FailedSaveIsRetriedByTheNextFlush)
{
    TempDir dir;
    // A regular file where the data directory should be makes every save fail.
    write_file(dir / "blocked", "");
    auto file = dir.path() / "blocked" / "store.json";
    KvStoreService service({.save_delay = std::chrono::hours(1)});
    auto store = open_store(service, file).store;
    store->set("k", 1);
    service.flush();
    EXPECT_FALSE(std::filesystem::exists(file));

    std::filesystem::remove(dir / "blocked");
    service.flush();
    EXPECT_EQ(read_file(file), "{\n  \"k\": 1\n}");
}

// Kills a process that saves as fast as it can at random moments: the file is
// always one complete save, the old one or a new one.
TEST(KvStore, ProcessKilledWhileSavingLeavesACompleteFile)
{
    TempDir dir;
    auto file = dir / "store.json";
    write_file(file, R"({"other": "kept", "flow-store": {"generation": -1, "items": []}})");
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 100000);

    std::int64_t last_generation = -1;
    for (int round = 0; round < 40; ++round) {
        std::string path = file.string();
        char* argv[] = {const_cast<char*>(FENMARLO_KV_STORE_WRITER), path.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, FENMARLO_KV_STORE_WRITER, nullptr, nullptr, argv, environ), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(30000 + delay_us(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";

        auto parsed = json_parse_text(read_file(file));
        ASSERT_TRUE(parsed.ok()) << "round " << round << ": " << parsed.error();
        const JsonValue& value = parsed.value();
        ASSERT_EQ(value.value("other", ""), "kept");
        const JsonValue& document = value.at("flow-store");
        std::int64_t generation = document.at("generation").get<std::int64_t>();
        const JsonValue& items = document.at("items");
        if (generation >= 0) {
            ASSERT_EQ(items.size(), 20000u);
            for (const auto& item : items)
                ASSERT_EQ(item, generation);
        }
        last_generation = std::max(last_generation, generation);
    }
    // The rounds did overwrite the file, so kills could land inside saves.
    EXPECT_GE(last_generation, 0);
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
