// The store file seen through the real driver process: one process at a time on a
// data directory, what crashed saves left, a store that is a link, a store that is
// no file at all, and saves that fail while the commands still succeed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver_process.h"
#include "json/json.h"
#include "temp_dir.h"
#include "wait_for.h"

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

const std::string current_store =
    R"({"flow-store": {"app_version": "0.0.5", "flows": {"f": {"name": "kept", "nodes": [], "edges": []}}, "servers": {}, "runs": {}}})";

std::string create_flow_call(int id, const std::string& name)
{
    return R"({"id": )" + std::to_string(id) + R"(, "cmd": "create_flow", "args": {"name": ")" + name + R"("}})";
}

// The names of the flows in a store file.
std::set<std::string> flow_names(const std::filesystem::path& file)
{
    std::set<std::string> names;
    auto parsed = json_parse_text(read_file(file));
    EXPECT_TRUE(parsed.ok()) << file;
    if (parsed.ok())
        for (const auto& [id, flow] : parsed.value()["flow-store"]["flows"].items())
            names.insert(flow["name"].get<std::string>());
    return names;
}

bool has_reply(const DriverProcess& driver, int id)
{
    for (const auto& line : driver.reply_lines()) {
        auto parsed = json_parse_text(line);
        if (parsed.ok() && parsed.value().contains("id") && parsed.value()["id"] == id)
            return true;
    }
    return false;
}

std::vector<std::string> save_failure_events(const std::vector<std::string>& lines)
{
    std::vector<std::string> errors;
    for (const auto& line : lines) {
        auto parsed = json_parse_text(line);
        if (parsed.ok() && parsed.value().value("event", "") == "store-save-failed")
            errors.push_back(parsed.value()["payload"]["error"].get<std::string>());
    }
    return errors;
}

// The store's events in order: "failed" or "saved".
std::vector<std::string> store_events(const std::vector<std::string>& lines)
{
    std::vector<std::string> events;
    for (const auto& line : lines) {
        if (line.starts_with(R"({"event":"store-save-failed","payload":)"))
            events.push_back("failed");
        else if (line == R"({"event":"store-saved","payload":{}})")
            events.push_back("saved");
    }
    return events;
}

// "Failed creating <target>.tmp-" and the six letters or digits of a real
// temporary file, then ": No such file or directory".
bool names_a_temp_file_that_failed(const std::string& reason, const std::string& target)
{
    const std::string head = "Failed creating " + target + ".tmp-";
    const std::string tail = ": No such file or directory";
    if (!reason.starts_with(head) || !reason.ends_with(tail) || reason.size() != head.size() + 6 + tail.size())
        return false;
    const std::string suffix = reason.substr(head.size(), 6);
    return std::all_of(
        suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::string in_use_text(const std::filesystem::path& file, std::optional<pid_t> holder)
{
    return "Error initializing store: The store " + file.string() + " is in use by another fenmarlo process" +
        (holder ? " (pid " + std::to_string(*holder) + ")" : "");
}

} // namespace

TEST(DriverStoreFile, ASecondProcessIsRefusedAndTheFileStaysAsItWas)
{
    TempDir dir;
    auto file = dir / "store.json";
    write_file(file, current_store);

    DriverProcess first(dir.path(), {}, "first");
    ASSERT_TRUE(first.send(R"({"id": 1, "cmd": "get_flow_store"})"));
    // Answered: its store initialisation is done and it holds the lock.
    ASSERT_TRUE(wait_for([&] { return has_reply(first, 1); }));
    const std::string before = read_file(file);

    auto second = run_driver(dir.path(), {create_flow_call(1, "lost")});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.err, std::vector<std::string>{in_use_text(file, first.pid())});
    EXPECT_TRUE(second.out.empty());
    EXPECT_TRUE(second.texts.empty());
    EXPECT_EQ(read_file(file), before);

    ASSERT_TRUE(first.send(create_flow_call(2, "first's")));
    auto finished = first.finish();
    EXPECT_EQ(finished.exit_status, 0);
    EXPECT_EQ(flow_names(file), (std::set<std::string>{"kept", "first's"}));

    // Once the first has ended, the next one may.
    auto third = run_driver(dir.path(), {create_flow_call(1, "third's")});
    EXPECT_EQ(third.exit_status, 0);
    EXPECT_EQ(flow_names(file), (std::set<std::string>{"kept", "first's", "third's"}));
}

TEST(DriverStoreFile, LeftoversOfSavesCutShortAreRemovedAtStart)
{
    TempDir dir;
    write_file(dir / "store.json", current_store);
    write_file(dir / "store.json.tmp-AbC123", current_store);
    write_file(dir / "store.json.tmp-Zz9Zz9", current_store);
    write_file(dir / "store.json.tmp-mine", "not of the pattern");
    auto run = run_driver(dir.path(), {R"({"id": 1, "cmd": "get_flow_store"})"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "store.json.tmp-AbC123"));
    EXPECT_FALSE(std::filesystem::exists(dir / "store.json.tmp-Zz9Zz9"));
    EXPECT_TRUE(std::filesystem::exists(dir / "store.json.tmp-mine"));
    EXPECT_EQ(read_file(dir / "store.json"), current_store);
}

TEST(DriverStoreFile, ALinkStaysALinkAndWhatItPointsToIsSaved)
{
    TempDir root;
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "synced");
    write_file(root / "synced/flows.json", current_store);
    std::filesystem::create_symlink("../synced/flows.json", root.path() / "data" / "store.json");

    auto run = run_driver(root / "data", {create_flow_call(1, "new")});
    EXPECT_EQ(run.exit_status, 0);
    auto link = root.path() / "data" / "store.json";
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "../synced/flows.json");
    EXPECT_EQ(flow_names(root / "synced/flows.json"), (std::set<std::string>{"kept", "new"}));
    struct stat info {};
    ASSERT_EQ(::stat((root / "synced/flows.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const char* directory : {"data", "synced"})
        for (const auto& entry : std::filesystem::directory_iterator(root / directory))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST(DriverStoreFile, AStoreThatIsNoRegularFileIsRefusedAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> make;
    };
    const Case cases[] = {
        // Reading it would wait for a writer for ever.
        {"FIFO", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"directory", [](const auto& file) { std::filesystem::create_directory(file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir / "store.json";
        c.make(file);
        auto run = run_driver(dir.path(), {R"({"id": 1, "cmd": "get_flow_store"})"});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err,
            std::vector<std::string>{
                "Error initializing store: The store " + file.string() + " is not a regular file"});
        EXPECT_TRUE(run.texts.empty());
    }
}

// The commands answer as before; the failure is an event, once for each streak of
// failed saves, and a store that cannot be saved at the end fails the driver.
TEST(DriverStoreFile, FailedSavesAreReportedAndEndTheDriverWithStatusOne)
{
    TempDir root;
    std::filesystem::create_directories(root / "data");
    // The link points into a directory that is not there (a disk not mounted).
    std::filesystem::create_symlink("../missing/flows.json", root.path() / "data" / "store.json");
    const std::string target = (root.path() / "data" / ".." / "missing" / "flows.json").string();

    DriverProcess driver(root / "data");
    ASSERT_TRUE(driver.send(create_flow_call(1, "one")));
    // The default document of the start and the flow cannot be saved.
    ASSERT_TRUE(wait_for([&] { return !save_failure_events(driver.reply_lines()).empty(); }));
    ASSERT_TRUE(wait_for([&] { return has_reply(driver, 1); }));
    // Answered as always.
    auto lines = driver.reply_lines();
    EXPECT_TRUE(std::any_of(
        lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with(R"({"id":1,"ok":")"); }));

    // The disk comes back: the next save succeeds and ends the streak.
    std::filesystem::create_directories(root / "missing");
    ASSERT_TRUE(driver.send(create_flow_call(2, "two")));
    ASSERT_TRUE(wait_for([&] {
        return std::filesystem::exists(root / "missing/flows.json") &&
            flow_names(root / "missing/flows.json") == std::set<std::string>{"one", "two"};
    }));

    // It goes again: a new streak, told again.
    std::filesystem::remove_all(root / "missing");
    ASSERT_TRUE(driver.send(create_flow_call(3, "three")));
    ASSERT_TRUE(wait_for([&] { return save_failure_events(driver.reply_lines()).size() == 2; }));

    auto run = driver.finish();
    EXPECT_EQ(run.exit_status, 1);
    // The save at the end failed too, in the same streak: nothing more to tell the page.
    auto reasons = save_failure_events(run.texts);
    ASSERT_EQ(reasons.size(), 2u);
    for (const auto& reason : reasons)
        EXPECT_TRUE(names_a_temp_file_that_failed(reason, target)) << reason;
    EXPECT_EQ(store_events(run.texts), (std::vector<std::string>{"failed", "saved", "failed"}));
    int failed_saves = 0;
    int failed_at_end = 0;
    for (const auto& line : run.err) {
        failed_saves += line.starts_with("Failed saving store ") ? 1 : 0;
        const std::string at_end = "Changes could not be saved: ";
        if (line.starts_with(at_end) && names_a_temp_file_that_failed(line.substr(at_end.size()), target))
            ++failed_at_end;
    }
    EXPECT_GE(failed_saves, 3);
    EXPECT_EQ(failed_at_end, 1);
}

// No new change comes after the failure: the save is tried again by itself and,
// once the file can be written, the page hears "store-saved".
TEST(DriverStoreFile, AFailedSaveIsTriedAgainByItselfUntilItSucceeds)
{
    TempDir dir;
    auto file = dir / "store.json";
    write_file(file, current_store);
    DriverProcess driver(dir.path());
    ASSERT_TRUE(driver.send(R"({"id": 1, "cmd": "get_flow_store"})"));
    ASSERT_TRUE(wait_for([&] { return has_reply(driver, 1); }));
    // The file gives way to a directory: the rename of every save fails.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    ASSERT_TRUE(driver.send(create_flow_call(2, "one")));
    ASSERT_TRUE(wait_for([&] { return !save_failure_events(driver.reply_lines()).empty(); }));
    EXPECT_EQ(save_failure_events(driver.reply_lines()),
        std::vector<std::string>{"Failed replacing " + file.string() + ": Is a directory"});

    std::filesystem::remove(file);
    // Tried again within 1 s, 2 s, 4 s, ... of the failure, however long the
    // directory stood; the bound leaves room for a slow machine.
    ASSERT_TRUE(wait_for([&] { return store_events(driver.reply_lines()).size() == 2; }, std::chrono::seconds(120)));
    EXPECT_EQ(store_events(driver.reply_lines()), (std::vector<std::string>{"failed", "saved"}));
    EXPECT_EQ(flow_names(file), (std::set<std::string>{"kept", "one"}));

    auto run = driver.finish();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(store_events(run.texts), (std::vector<std::string>{"failed", "saved"}));
}

// Two data directories whose store.json links to one file: the lock is the
// file's, so the second process is refused as on one directory, and no flow of
// the first is lost to the second's saves.
TEST(DriverStoreFile, TwoDirectoriesLinkingToOneFileShareItsLock)
{
    TempDir root;
    for (const char* directory : {"a", "b", "shared"})
        std::filesystem::create_directories(root / directory);
    write_file(root / "shared/flows.json", current_store);
    std::filesystem::create_symlink("../shared/flows.json", root.path() / "a" / "store.json");
    std::filesystem::create_symlink("../shared/flows.json", root.path() / "b" / "store.json");

    DriverProcess first(root / "a");
    ASSERT_TRUE(first.send(R"({"id": 1, "cmd": "get_flow_store"})"));
    ASSERT_TRUE(wait_for([&] { return has_reply(first, 1); }));
    EXPECT_TRUE(std::filesystem::exists(root / "a/../shared/flows.lock"));
    EXPECT_FALSE(std::filesystem::exists(root / "a/store.lock"));

    auto second = run_driver(root / "b", {create_flow_call(1, "lost")});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.err, std::vector<std::string>{in_use_text(root / "b/store.json", first.pid())});
    EXPECT_TRUE(second.texts.empty());

    ASSERT_TRUE(first.send(create_flow_call(2, "first's")));
    EXPECT_EQ(first.finish().exit_status, 0);
    EXPECT_EQ(flow_names(root / "shared/flows.json"), (std::set<std::string>{"kept", "first's"}));
}

// Whatever stands at the lock's path but a regular file of one name is refused
// and left as it is: a link's target keeps every byte, and nothing is created.
TEST(DriverStoreFile, ALockThatIsNoRegularFileIsRefusedAndNothingIsWritten)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& lock, const std::filesystem::path& users_file)> make;
        const char* refusal;
    };
    const char* not_regular = " is not a regular file; nothing was written to it";
    const Case cases[] = {
        {"a link to a user's file",
            [](const auto& lock, const auto& users) { std::filesystem::create_symlink(users, lock); }, not_regular},
        {"a link to a file not there",
            [](const auto& lock, const auto& users) { std::filesystem::create_symlink(users.string() + ".new", lock); },
            not_regular},
        {"a directory", [](const auto& lock, const auto&) { std::filesystem::create_directory(lock); }, not_regular},
        {"a FIFO", [](const auto& lock, const auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, not_regular},
        {"a second name of a user's file",
            [](const auto& lock, const auto& users) { std::filesystem::create_hard_link(users, lock); },
            " has another name too (a hard link); nothing was written to it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        std::filesystem::create_directories(root / "data");
        const std::string users_text = "a user's own file\n";
        write_file(root / "notes.txt", users_text);
        write_file(root / "data/store.json", current_store);
        auto lock = root / "data/store.lock";
        c.make(lock, root / "notes.txt");

        auto run = run_driver(root / "data", {create_flow_call(1, "lost")});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(
            run.err, std::vector<std::string>{"Error initializing store: The lock file " + lock.string() + c.refusal});
        EXPECT_TRUE(run.texts.empty());
        EXPECT_EQ(read_file(root / "notes.txt"), users_text);
        EXPECT_FALSE(std::filesystem::exists(root / "notes.txt.new"));
        EXPECT_EQ(read_file(root / "data/store.json"), current_store);
    }
}

// The holder could not write its pid into the lock file (a read-only one, say),
// which still holds the pid of an earlier process that has ended: that pid is
// not named. Here the holder is this test, with a plain flock.
TEST(DriverStoreFile, TheInUseTextNamesNoPidButTheHolders)
{
    TempDir dir;
    auto file = dir / "store.json";
    write_file(file, current_store);
    write_file(dir / "store.lock", "999999\n");
    int fd = ::open((dir / "store.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    auto run = run_driver(dir.path(), {create_flow_call(1, "lost")});
    ::close(fd);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, std::vector<std::string>{in_use_text(file, std::nullopt)});
    EXPECT_EQ(read_file(dir / "store.lock"), "999999\n");
    EXPECT_EQ(read_file(file), current_store);
}
