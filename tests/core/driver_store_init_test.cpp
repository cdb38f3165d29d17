// The store initialisation seen from outside: the real driver process started on
// prepared store files, its exit status, its lines and what it leaves in the file.

#include <gtest/gtest.h>

#include "driver_process.h"
#include "json/json.h"
#include "temp_dir.h"

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

const std::vector<std::string> list_call = {R"({"id": 1, "cmd": "get_flow_store"})"};

std::string document_of(const std::string& file_text)
{
    auto parsed = json_parse_text(file_text);
    EXPECT_TRUE(parsed.ok()) << file_text;
    return parsed.ok() ? json_compact_text(parsed.value()["flow-store"]) : "";
}

const char* default_document = R"({"app_version":"0.0.5","flows":{},"runs":{},"servers":{}})";

std::vector<std::filesystem::path> backup_files(const TempDir& dir)
{
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with("store.json.bak-"))
            found.push_back(entry.path());
    return found;
}

} // namespace

TEST(DriverStoreInit, StatusLinesAndFileOfEachOutcome)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::vector<std::string> options;
        int status;
        std::vector<std::string> out;
        std::vector<std::string> err;
        std::optional<std::string> dialog_answer; // "ok" or "cancel" when a question was asked
        bool file_unchanged;
        bool calls_answered;
        // A reset keeps the old bytes in a copy, named in one more line on standard output.
        bool backed_up = false;
    };
    const std::string old_flows = R"({"flow-store": {"app_version": "0.0.3", "flows": {"f": {"name": "n", "nodes": [], "edges": []}}, "servers": {}, "runs": {}}})";
    const std::string not_json = "{\"flow-store\": [";
    const std::string array_document = R"({"flow-store": [1, 2]})";
    const std::string too_old = R"({"flow-store": {"app_version": "0.0.1", "flows": {}, "servers": {}, "runs": {}}})";
    const Case cases[] = {
        {"no file", std::nullopt, {}, 0, {}, {}, std::nullopt, false, true},
        {"migrated", old_flows, {}, 0, {"Migrating store from version 0.0.3 to 0.0.5"}, {}, std::nullopt, false, true},
        {"not JSON, declined", not_json, {"--dialog", "cancel"}, 0, {},
         {"Error initializing store: Store initialization cancelled by user"}, "cancel", true, false},
        {"not JSON, reset", not_json, {"--dialog", "ok"}, 0, {}, {}, "ok", false, true, true},
        {"after migration, declined", too_old, {"--dialog", "cancel"}, 0, {"Migrating store from version 0.0.1 to 0.0.5"},
         {"Error initializing store: Store initialization cancelled by user"}, "cancel", true, false},
        {"not an object", array_document, {"--dialog", "ok"}, 1, {"Migrating store from version 0.0.0 to 0.0.5"},
         {"Error initializing store: Expected object"}, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file)
            write_file(dir / "store.json", *c.file);
        auto run = run_driver(dir.path(), list_call, c.options);
        EXPECT_EQ(run.exit_status, c.status);
        auto out = c.out;
        if (c.backed_up) {
            auto backups = backup_files(dir);
            ASSERT_EQ(backups.size(), 1u);
            EXPECT_EQ(read_file(backups[0]), *c.file);
            out.push_back("Backed up the store to " + backups[0].string());
        } else {
            EXPECT_TRUE(backup_files(dir).empty());
        }
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.err, c.err);

        std::optional<std::string> answer;
        bool answered = false;
        for (const auto& line : run.lines) {
            if (line.contains("dialog")) {
                EXPECT_EQ(line["dialog"]["title"], "Reset Store");
                answer = line["dialog"]["answer"].get<std::string>();
            }
            if (line.contains("id") && line["id"] == 1)
                answered = true;
        }
        EXPECT_EQ(answer, c.dialog_answer);
        EXPECT_EQ(answered, c.calls_answered);

        std::string after = read_file(dir / "store.json");
        if (c.file_unchanged)
            EXPECT_EQ(after, *c.file);
        else if (c.file == old_flows)
            EXPECT_EQ(document_of(after), R"({"app_version":"0.0.5","flows":{"f":{"edges":[],"name":"n","nodes":[]}},"runs":{},"servers":{}})");
        else
            EXPECT_EQ(document_of(after), default_document);
    }
}

TEST(DriverStoreInit, QuestionWithoutAnAnswerEndsTheDriver)
{
    TempDir dir;
    const std::string text = "not json at all";
    write_file(dir / "store.json", text);
    // More than a pipe holds: the driver ends with most of it unread.
    auto run = run_driver(dir.path(), std::vector<std::string>(10000, list_call[0]));
    EXPECT_EQ(run.exit_status, 1);
    ASSERT_EQ(run.err.size(), 1u);
    EXPECT_NE(run.err[0].find("--dialog ok or --dialog cancel"), std::string::npos) << run.err[0];
    EXPECT_EQ(read_file(dir / "store.json"), text);
}

TEST(DriverStoreInit, ResetIsRefusedWhenTheOldFileCannotBeCopied)
{
    TempDir dir;
    // Unreadable even for root, as a bad disk or a file of another user would be.
    std::filesystem::create_symlink("/proc/self/mem", dir / "store.json");
    auto run = run_driver(dir.path(), list_call, {"--dialog", "ok"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err, std::vector<std::string>{"Error initializing store: The store was not reset, because it could "
                                                "not be backed up: Failed reading " +
                                                (dir / "store.json").string() + ": Input/output error"});
    // The question was answered OK, and no call was served.
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0]["dialog"]["answer"], "ok");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "store.json"), "/proc/self/mem");
    EXPECT_TRUE(backup_files(dir).empty());
}
