// The store file seen through the real driver process: one process at a time on a
// data directory, what crashed saves left, a store that is a link, a store that is
// no file at all, and saves that fail while the commands still succeed.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <sys/stat.h>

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
    EXPECT_EQ(second.err, std::vector<std::string>{"Error initializing store: The store " + file.string() +
                                                   " is in use by another fenmarlo process (pid " +
                                                   std::to_string(first.pid()) + ")"});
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
                  std::vector<std::string>{"Error initializing store: The store " + file.string() + " is not a regular file"});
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
    const std::string reason = "Failed creating " + target + ".tmp-XXXXXX: No such file or directory";

    DriverProcess driver(root / "data");
    ASSERT_TRUE(driver.send(create_flow_call(1, "one")));
    // The default document of the start and the flow cannot be saved.
    ASSERT_TRUE(wait_for([&] { return !save_failure_events(driver.reply_lines()).empty(); }));
    ASSERT_TRUE(wait_for([&] { return has_reply(driver, 1); }));
    // Answered as always.
    auto lines = driver.reply_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with(R"({"id":1,"ok":")");
    }));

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
    EXPECT_EQ(save_failure_events(run.texts), (std::vector<std::string>{reason, reason}));
    EXPECT_NE(std::find(run.err.begin(), run.err.end(), "Changes could not be saved: " + reason), run.err.end());
    int failed_saves = 0;
    for (const auto& line : run.err)
        failed_saves += line.starts_with("Failed saving store ") ? 1 : 0;
    EXPECT_GE(failed_saves, 3);
}
