/*
 * Tests initialize_store against a real key-value store service in a temporary directory: what it
 * prints, what it asks, which exits it requests and what it leaves on disk. run_init writes or
 * makes the store file and captures console lines. It then runs initialize_store on an InitApp and
 * flushes the store as the application would. Finally it reads back the file, a symbolic link's
 * target and each backup copy. Cases cover a missing file, current, older and unknown versions,
 * documents that do not decode with the dialog declined or accepted, files that cannot be opened
 * or copied, and a document that is not an object.
 */
#include "store/store_init.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/console.h"
#include "kvstore/kv_store.h"
#include "temp_dir.h"
#include "base/task_runtime.h"

using namespace fenmarlo;
using fenmarlo::testing::read_file;
using fenmarlo::testing::TempDir;
using fenmarlo::testing::write_file;

namespace {

// Chooses what ask_ok_cancel returns for every question in one run.
enum class Answer { ok, cancel };

// A real store service on a temporary directory; the dialog answers as the test
// chose and remembers what it was asked.
class InitApp : public AppHandle {
public:
    InitApp(std::filesystem::path dir, Answer answer) : m_dir(std::move(dir)), m_answer(answer) {}

    Result<KvStoreOpened> kv_store_open(std::string_view file_name) override
    {
        // Every open goes through the one service, so the flush in finish saves what
        // initialize_store stored.
        return m_service.open(m_dir / file_name);
    }
    // Events are accepted and dropped.
    Result<void> emit_event(std::string_view, EventPayload, std::string_view) override { return {}; }
    bool ask_ok_cancel(std::string_view title, std::string_view message) override
    {
        // Recorded as "title: message", the form the expected question strings use.
        questions.push_back(std::string(title) + ": " + std::string(message));
        return m_answer == Answer::ok;
    }
    // Only records the status; nothing stops, so a run can show several requests in the order
    // made.
    void request_exit(int status) override { exits.push_back(status); }
    TaskRuntime& runtime() override { return m_runtime; }

    // What the application does before it exits: save what is pending.
    void finish() { EXPECT_TRUE(m_service.flush().ok()); }

    std::vector<std::string> questions;
    std::vector<int> exits;

private:
    std::filesystem::path m_dir;
    Answer m_answer;
    KvStoreService m_service;
    TaskRuntime m_runtime{1};
};

struct Outcome {
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::vector<std::string> questions;
    std::vector<int> exits;
    // The file's text, only when store.json itself is a regular file; a symbolic link is not
    // followed.
    std::optional<std::string> file;
    std::optional<std::string> link; // when the file is a symbolic link: its target
    // The copies kept beside the file: name and bytes.
    std::map<std::string, std::string> backups;
    // Kept for building expected paths after the temporary directory is gone.
    std::filesystem::path dir;
};

// Runs the initialisation on a store file with the given text, or on a store file
// that `make` makes; the directory is gone when it returns.
Outcome run_init(const std::optional<std::string>& file_text, Answer answer = Answer::cancel,
    const std::function<void(const std::filesystem::path& file)>& make = {})
{
    TempDir dir;
    auto file = dir / "store.json";
    // The text is written first; make may then create something else at the path, such as a FIFO
    // or a link, or open the file elsewhere.
    if (file_text)
        write_file(file, *file_text);
    if (make)
        make(file);
    Outcome outcome;
    outcome.dir = dir.path();
    {
        // Console lines go to out or err by stream, only while this scope lasts.
        ConsoleCapture capture([&](ConsoleStream stream, std::string_view line) {
            (stream == ConsoleStream::out ? outcome.out : outcome.err).emplace_back(line);
        });
        // The app, and with it its store service, ends with this scope, before the file and
        // backups are read.
        InitApp app(dir.path(), answer);
        initialize_store(app);
        // The flush here means the file read below holds what initialize_store wrote, not only
        // what was pending.
        app.finish();
        outcome.questions = app.questions;
        outcome.exits = app.exits;
    }
    // symlink_status does not follow the link, so a link to /proc/self/mem is never read as the
    // file.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file)))
        outcome.file = read_file(file);
    if (std::filesystem::is_symlink(file))
        outcome.link = std::filesystem::read_symlink(file).string();
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        // Backups are found by their name prefix; each must have permission bits exactly 0600,
        // owner read and write only.
        if (name.starts_with("store.json.bak-")) {
            outcome.backups[name] = read_file(entry.path());
            struct stat info {};
            EXPECT_EQ(::stat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        }
    }
    return outcome;
}

// The exact text written for a missing file: "flow-store" holding the default document, indented
// by two spaces, with members in alphabetical order.
const std::string default_file = R"({
  "flow-store": {
    "app_version": "0.0.5",
    "flows": {},
    "runs": {},
    "servers": {}
  }
})";

const std::string invalid_question =
    "Reset Store: The current store format is invalid. Would you like to reset it to default?";
const std::string after_migration_question =
    "Reset Store: The store format is invalid after migration. Would you like to reset it to default?";
// The single err line when the user declines a reset.
const std::string cancelled_line = "Error initializing store: Store initialization cancelled by user";

std::string store_with(const std::string& document)
{
    // Puts the document after an "other" member, so tests can check that unrelated members
    // survive. The reset test recognises these files by that prefix.
    return R"({"other": [1, 2], "flow-store": )" + document + "}";
}

// One flow and no servers or runs, spliced after app_version to make a complete document.
const std::string one_flow_members =
    R"("flows": {"f1": {"name": "A", "nodes": [], "edges": []}}, "servers": {}, "runs": {})";

} // namespace

TEST(StoreInit, MissingFileGetsTheDefaultDocumentSilently)
{
    auto outcome = run_init(std::nullopt);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_TRUE(outcome.err.empty());
    EXPECT_TRUE(outcome.questions.empty());
    EXPECT_TRUE(outcome.exits.empty());
    // The missing file is created with the default text, with nothing printed, asked or exited.
    EXPECT_EQ(outcome.file, default_file);
}

TEST(StoreInit, OtherMembersWithoutDocumentKeepTheirPlace)
{
    // A file without "flow-store" gains the default document, and "window" keeps its value.
    auto outcome = run_init(R"({"window": {"w": 3}})");
    EXPECT_TRUE(outcome.questions.empty());
    ASSERT_TRUE(outcome.file);
    auto saved = json_parse_text(*outcome.file);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(json_compact_text(saved.value()),
        R"({"flow-store":{"app_version":"0.0.5","flows":{},"runs":{},"servers":{}},"window":{"w":3}})");
}

TEST(StoreInit, CurrentDocumentThatDecodesIsLeftAsItIs)
{
    // Not the writer's form, and with a member the records do not define: a rewrite would show.
    std::string text = store_with(R"({"app_version": "0.0.5", "extra": 1, )" + one_flow_members + "}");
    auto outcome = run_init(text);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_TRUE(outcome.err.empty());
    EXPECT_TRUE(outcome.questions.empty());
    EXPECT_TRUE(outcome.exits.empty());
    // Byte equality shows the file was not rewritten, not even into the writer's form.
    EXPECT_EQ(outcome.file, text);
}

TEST(StoreInit, OlderVersionsWithWellFormedRecordsAreMigrated)
{
    // 0.0.2, 0.0.3 and 0.0.4 each print one migration line and are saved at 0.0.5; the compact
    // text shows record keys sorted, edges before name.
    for (const char* version : {"0.0.2", "0.0.3", "0.0.4"}) {
        auto outcome =
            run_init(store_with(std::string(R"({"app_version": ")") + version + "\", " + one_flow_members + "}"));
        EXPECT_EQ(outcome.out,
            std::vector<std::string>{std::string("Migrating store from version ") + version + " to 0.0.5"});
        EXPECT_TRUE(outcome.questions.empty());
        EXPECT_TRUE(outcome.exits.empty());
        ASSERT_TRUE(outcome.file);
        auto saved = json_parse_text(*outcome.file);
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(json_compact_text(saved.value()["flow-store"]),
            R"({"app_version":"0.0.5","flows":{"f1":{"edges":[],"name":"A","nodes":[]}},"runs":{},"servers":{}})");
        EXPECT_EQ(json_compact_text(saved.value()["other"]), "[1,2]");
    }
}

TEST(StoreInit, VersionsWithoutStepsAreWrittenBackAsCurrentWhenTheyDecode)
{
    // Versions with no migration steps, even the empty string, still print a migration line and
    // are written back as 0.0.5 when their records decode.
    for (const char* version : {"0.0.6", "1.0", ""}) {
        auto outcome =
            run_init(store_with(std::string(R"({"app_version": ")") + version + "\", " + one_flow_members + "}"));
        EXPECT_EQ(outcome.out,
            std::vector<std::string>{std::string("Migrating store from version ") + version + " to 0.0.5"});
        EXPECT_TRUE(outcome.questions.empty());
        ASSERT_TRUE(outcome.file);
        auto saved = json_parse_text(*outcome.file);
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(saved.value()["flow-store"]["app_version"], "0.0.5");
    }
    // The same version without flows, servers and runs fails to decode after migration, so the
    // after-migration question is asked.
    auto undecodable = run_init(store_with(R"({"app_version": "0.0.6"})"));
    EXPECT_EQ(undecodable.questions, std::vector<std::string>{after_migration_question});
}

TEST(StoreInit, DocumentsThatCannotDecodeAskBeforeResetting)
{
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> out;
        std::string question;
    };
    // Without flows, or with flows as an array, a current document fails to decode and asks the
    // invalid question without migrating. 0.0.0 and 0.0.1 migrate from themselves, and a missing
    // or numeric version migrates from 0.0.0; all of these ask the after-migration question. Text
    // that is not JSON asks the invalid question.
    const Case cases[] = {
        {"current without flows", store_with(R"({"app_version": "0.0.5", "servers": {}, "runs": {}})"), {},
            invalid_question},
        {"current with flows not an object",
            store_with(R"({"app_version": "0.0.5", "flows": [], "servers": {}, "runs": {}})"), {}, invalid_question},
        {"0.0.0", store_with(R"({"app_version": "0.0.0", )" + one_flow_members + "}"),
            {"Migrating store from version 0.0.0 to 0.0.5"}, after_migration_question},
        {"0.0.1", store_with(R"({"app_version": "0.0.1", )" + one_flow_members + "}"),
            {"Migrating store from version 0.0.1 to 0.0.5"}, after_migration_question},
        {"absent version", store_with("{" + one_flow_members + "}"), {"Migrating store from version 0.0.0 to 0.0.5"},
            after_migration_question},
        {"number version", store_with(R"({"app_version": 5, )" + one_flow_members + "}"),
            {"Migrating store from version 0.0.0 to 0.0.5"}, after_migration_question},
        {"not JSON", "{\"flow-store\": {", {}, invalid_question},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto declined = run_init(c.file, Answer::cancel);
        EXPECT_EQ(declined.out, c.out);
        EXPECT_EQ(declined.questions, std::vector<std::string>{c.question});
        EXPECT_EQ(declined.err, std::vector<std::string>{cancelled_line});
        // The first request decides: a declined reset ends the application with 0.
        EXPECT_EQ(declined.exits, (std::vector<int>{0, 1}));
        // Declining leaves the file's bytes and makes no backup.
        EXPECT_EQ(declined.file, c.file);
        EXPECT_TRUE(declined.backups.empty());

        // Accepting gives no error line and no exit, and makes exactly one backup holding the old
        // bytes.
        auto accepted = run_init(c.file, Answer::ok);
        EXPECT_TRUE(accepted.err.empty());
        EXPECT_TRUE(accepted.exits.empty());
        // The old file's bytes are kept beside it before anything replaces them,
        // and the one line after the question names the copy.
        ASSERT_EQ(accepted.backups.size(), 1u);
        const auto& [backup_name, backup_bytes] = *accepted.backups.begin();
        EXPECT_EQ(backup_bytes, c.file);
        auto expected_out = c.out;
        // The out line names the backup by its full path in the store's directory.
        expected_out.push_back("Backed up the store to " + (accepted.dir / backup_name).string());
        EXPECT_EQ(accepted.out, expected_out);
        ASSERT_TRUE(accepted.file);
        auto saved = json_parse_text(*accepted.file);
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(json_compact_text(saved.value()["flow-store"]),
            R"({"app_version":"0.0.5","flows":{},"runs":{},"servers":{}})");
        // Other members survive a reset; an unreadable file had none to keep.
        if (c.file.starts_with(R"({"other")"))
            EXPECT_EQ(json_compact_text(saved.value()["other"]), "[1,2]");
        else
            EXPECT_EQ(*accepted.file, default_file);
    }
}

TEST(StoreInit, AStoreThatCannotBeOpenedEndsWithStatusOneAndIsLeftAlone)
{
    // A valid current document, so only the open itself can fail.
    const std::string text = store_with(R"({"app_version": "0.0.5", )" + one_flow_members + "}");
    // Holds the file open for the whole test, so the in-use message names this process's pid.
    KvStoreService other_user;
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> make;
        std::string error; // "FILE" stands for the store file
        std::optional<std::string> file_after; // nothing: not a regular file
    };
    const Case cases[] = {
        {"in use",
            [&](const auto& file) {
                write_file(file, text);
                ASSERT_TRUE(other_user.open(file).ok());
            },
            "The store FILE is in use by another fenmarlo process (pid " + std::to_string(::getpid()) + ")", text},
        {"a FIFO", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
            "The store FILE is not a regular file", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With Answer::ok, both failures still end with status 1 and no question is asked.
        auto outcome = run_init(std::nullopt, Answer::ok, c.make);
        std::string error = c.error;
        // The FILE placeholder is replaced by the store file's real path in this run's directory.
        error.replace(error.find("FILE"), 4, (outcome.dir / "store.json").string());
        EXPECT_EQ(outcome.err, std::vector<std::string>{"Error initializing store: " + error});
        EXPECT_TRUE(outcome.out.empty());
        EXPECT_TRUE(outcome.questions.empty());
        EXPECT_EQ(outcome.exits, std::vector<int>{1});
        // The file in use keeps its text; the FIFO is not a regular file, so the expected file is
        // empty.
        EXPECT_EQ(outcome.file, c.file_after);
    }
}

// A file that cannot be copied is never replaced: OK then ends like a failure.
TEST(StoreInit, ResetIsRefusedWhenTheOldFileCannotBeCopied)
{
    // Reading fails even for root, as it would on a bad disk or for a file this
    // user may not read; the open already found it unreadable.
    auto outcome = run_init(std::nullopt, Answer::ok,
        [](const std::filesystem::path& file) { std::filesystem::create_symlink("/proc/self/mem", file); });
    auto file = outcome.dir / "store.json";
    // The unreadable open leads to the invalid question. Accepting it tries a backup, whose read
    // fails with an I/O error and ends the run with status 1.
    EXPECT_EQ(outcome.questions, std::vector<std::string>{invalid_question});
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_EQ(outcome.err,
        std::vector<std::string>{"Error initializing store: The store was not reset, because it "
                                 "could not be backed up: Failed reading " +
            file.string() + ": Input/output error"});
    EXPECT_EQ(outcome.exits, std::vector<int>{1});
    EXPECT_TRUE(outcome.backups.empty());
    // The link is still in place, pointing where it did, so nothing replaced it.
    EXPECT_EQ(outcome.link, "/proc/self/mem");
}

TEST(StoreInit, NonObjectDocumentEndsWithStatusOneAndNoQuestion)
{
    // JSON documents that are not objects: an array, a string, a number and null.
    for (const char* document : {"[]", "\"text\"", "7", "null"}) {
        std::string text = store_with(document);
        auto outcome = run_init(text, Answer::ok);
        // Each migrates from 0.0.0 and then fails with "Expected object", without asking; the file
        // keeps its bytes.
        EXPECT_EQ(outcome.out, std::vector<std::string>{"Migrating store from version 0.0.0 to 0.0.5"}) << document;
        EXPECT_EQ(outcome.err, std::vector<std::string>{"Error initializing store: Expected object"});
        EXPECT_TRUE(outcome.questions.empty());
        EXPECT_EQ(outcome.exits, std::vector<int>{1});
        EXPECT_EQ(outcome.file, text);
    }
}
