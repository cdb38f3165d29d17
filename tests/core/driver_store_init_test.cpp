// The store initialisation seen from outside: the real driver process started on
// prepared store files, its exit status, its lines and what it leaves in the file.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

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
    const std::string old_flows =
        R"({"flow-store": {"app_version": "0.0.3", "flows": {"f": {"name": "n", "nodes": [], "edges": []}}, "servers": {}, "runs": {}}})";
    const std::string not_json = "{\"flow-store\": [";
    const std::string array_document = R"({"flow-store": [1, 2]})";
    const std::string too_old = R"({"flow-store": {"app_version": "0.0.1", "flows": {}, "servers": {}, "runs": {}}})";
    const Case cases[] = {
        {"no file", std::nullopt, {}, 0, {}, {}, std::nullopt, false, true},
        {"migrated", old_flows, {}, 0, {"Migrating store from version 0.0.3 to 0.0.5"}, {}, std::nullopt, false, true},
        {"not JSON, declined", not_json, {"--dialog", "cancel"}, 0, {},
            {"Error initializing store: Store initialization cancelled by user"}, "cancel", true, false},
        {"not JSON, reset", not_json, {"--dialog", "ok"}, 0, {}, {}, "ok", false, true, true},
        {"after migration, declined", too_old, {"--dialog", "cancel"}, 0,
            {"Migrating store from version 0.0.1 to 0.0.5"},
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
            EXPECT_EQ(document_of(after),
                R"({"app_version":"0.0.5","flows":{"f":{"edges":[],"name":"n","nodes":[]}},"runs":{},"servers":{}})");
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
    EXPECT_EQ(run.err,
        std::vector<std::string>{"Error initializing store: The store was not reset, because it could "
                                 "not be backed up: Failed reading " +
            (dir / "store.json").string() + ": Input/output error"});
    // The question was answered OK, and no call was served.
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0]["dialog"]["answer"], "ok");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "store.json"), "/proc/self/mem");
    EXPECT_TRUE(backup_files(dir).empty());
}

// A NUL byte ends neither a store file nor a call line: a store file with one
// after its document is unreadable (the reset question), and a call line with one
// after its object is refused like any line that is no call object.
TEST(DriverStoreInit, ANulByteIsNeverTakenForTheEnd)
{
    const std::string document = R"({"flow-store": {"app_version": "0.0.5", "flows": {}, "servers": {}, "runs": {}}})";
    const std::string with_nul = document + std::string(1, '\0') + "left over";
    {
        TempDir dir;
        write_file(dir / "store.json", with_nul);
        auto run = run_driver(dir.path(), list_call, {"--dialog", "cancel"});
        EXPECT_EQ(run.exit_status, 0);
        ASSERT_EQ(run.lines.size(), 1u);
        EXPECT_EQ(run.lines[0]["dialog"]["message"],
            "The current store format is invalid. Would you like to reset it to default?");
        EXPECT_EQ(read_file(dir / "store.json"), with_nul);
    }

    const std::string call = R"({"id": 1, "cmd": "get_flow_store"})";
    const std::string lines[] = {
        "not json", call + " x", call + std::string(1, '\0'), call + std::string(1, '\0') + "x"};
    TempDir dir;
    std::vector<std::string> input(std::begin(lines), std::end(lines));
    input.push_back(R"({"id": 2, "cmd": "get_flow_store"})");
    auto run = run_driver(dir.path(), input);
    EXPECT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0]["id"], 2);
    ASSERT_EQ(run.err.size(), std::size(lines));
    for (std::size_t i = 0; i < std::size(lines); ++i)
        EXPECT_EQ(run.err[i], "fenmarlo-driver: not a call object: " + lines[i]);
}

// A run's `error` of another kind than text (a hand edit, a store of another
// build) is passed over like any member the record does not define: the store
// loads without the reset question, the run reads as before without it, and the
// next save writes the run without it.
TEST(DriverStoreInit, ARunsErrorThatIsNoTextIsPassedOver)
{
    const std::string edge_value = R"({"edge_id": "e", "sequence": 0, "source_handle": "output", "source_node": "t",
        "target_handle": "input", "target_node": "d", "timestamp": "2024-01-01T00:00:00+00:00", "value": 7})";
    auto file_with = [&](const std::string& error) {
        return R"({"flow-store": {"app_version": "0.0.5", "flows": {}, "servers": {}, "runs": {"r": {
            "created_at": "2024-01-01T00:00:00+00:00", "edge_values": [)" +
            edge_value + R"(], "error": )" + error + R"(, "flow_id": "f", "id": "r"}}}})";
    };
    const std::string read_back = R"({"id":"r","flow_id":"f","created_at":"2024-01-01T00:00:00+00:00",)"
                                  R"("edge_values":[{"edge_id":"e","value":7,"timestamp":"2024-01-01T00:00:00+00:00",)"
                                  R"("sequence":0,"source_node":"t","source_handle":"output","target_node":"d",)"
                                  R"("target_handle":"input"}])";
    struct Case {
        const char* error;
        std::string answer;
    };
    const Case cases[] = {
        {"5", read_back + "}"},
        {"true", read_back + "}"},
        {R"({"text": "x"})", read_back + "}"},
        {R"(["x"])", read_back + "}"},
        {"null", read_back + "}"},
        {R"("Stopped")", read_back + R"(,"error":"Stopped"})"},
    };
    const std::vector<std::string> calls = {
        R"({"id": 1, "cmd": "get_run", "args": {"runId": "r"}})",
        R"({"sync": true})",
        R"({"id": 2, "cmd": "create_flow", "args": {"name": "after"}})",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        write_file(dir / "store.json", file_with(c.error));
        // No answer to a question: asking one would end the driver with status 1.
        auto run = run_driver(dir.path(), calls);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, std::vector<std::string>{});
        EXPECT_TRUE(backup_files(dir).empty());
        ASSERT_EQ(run.texts.size(), 2u);
        EXPECT_EQ(run.texts[0], R"({"id":1,"ok":)" + c.answer + "}");
        EXPECT_TRUE(run.lines[1]["ok"].is_string()) << run.texts[1];

        auto stored = json_parse_text(read_file(dir / "store.json")).value()["flow-store"]["runs"]["r"];
        auto expected = json_parse_text(c.answer).value();
        EXPECT_EQ(stored, expected);
    }
}

// ASan reserves terabytes of address space for its shadow memory, so no program
// built with it starts under an address-space limit: that build leaves these out.
#ifndef __SANITIZE_ADDRESS__

namespace {

// The driver under an address-space limit of `megabytes`.
std::vector<std::string> address_space_limit(int megabytes)
{
    return {"prlimit", "--as=" + std::to_string(std::int64_t(megabytes) << 20), "--"};
}

} // namespace

// A store file larger than the memory there is for it is refused before it is
// read: the start fails with its size, and nothing is reset or copied. The
// bound is half of what the address-space limit leaves the driver (about 47 MiB
// of the limit are taken when the store is read), so a file of half the limit
// lies just above it and one 64 MiB smaller just below it; the smaller one is
// read (it holds no JSON, so the reset question comes and is declined).
TEST(DriverStoreInit, AStoreTooLargeToReadIsRefusedBeforeReading)
{
    constexpr int limit_mib = 1024;
    const std::uintmax_t half_the_limit = std::uintmax_t(limit_mib) << 19;
    for (std::uintmax_t size : {half_the_limit, half_the_limit - (std::uintmax_t(64) << 20)}) {
        const bool above = size == half_the_limit;
        SCOPED_TRACE(std::to_string(size) + " bytes");
        TempDir dir;
        {
            std::ofstream create(dir / "store.json");
        }
        std::filesystem::resize_file(dir / "store.json", size); // sparse: no disk taken
        auto run = run_driver(dir.path(), list_call, {"--dialog", "cancel"}, address_space_limit(limit_mib));
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(std::filesystem::file_size(dir / "store.json"), size);
        EXPECT_TRUE(backup_files(dir).empty());
        if (above) {
            EXPECT_EQ(run.exit_status, 1);
            EXPECT_EQ(run.err,
                std::vector<std::string>{"Error initializing store: The store " + (dir / "store.json").string() +
                    " is too large to read into memory: " + std::to_string(size) + " bytes"});
            EXPECT_TRUE(run.texts.empty()); // no question, no answer
            continue;
        }
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(
            run.err, std::vector<std::string>{"Error initializing store: Store initialization cancelled by user"});
        ASSERT_EQ(run.lines.size(), 1u);
        EXPECT_EQ(run.lines[0]["dialog"]["message"],
            "The current store format is invalid. Would you like to reset it to default?");
    }
}

// Memory runs out while the store is read (here a member whose values take ten
// times the room of their text): the start fails with a text, never ends in an
// abort, never asks to reset, and leaves the file as it was.
TEST(DriverStoreInit, RunningOutOfMemoryWhileLoadingFailsTheStart)
{
    TempDir dir;
    std::string text =
        R"({"flow-store": {"app_version": "0.0.5", "flows": {}, "servers": {}, "runs": {}}, "numbers": [0)";
    text.reserve(text.size() + (std::size_t(40) << 20));
    while (text.size() < (std::size_t(40) << 20))
        text += ",0";
    text += "]}";
    write_file(dir / "store.json", text);
    auto run = run_driver(dir.path(), list_call, {"--dialog", "ok"}, address_space_limit(400));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err,
        std::vector<std::string>{
            "Error initializing store: Out of memory reading the store " + (dir / "store.json").string()});
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(run.texts.empty());
    EXPECT_TRUE(read_file(dir / "store.json") == text);
    EXPECT_TRUE(backup_files(dir).empty());
}

#endif
