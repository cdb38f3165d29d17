#include "store_init.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "kv_store.h"
#include "temp_dir.h"
#include "task_runtime.h"

using namespace fenmarlo;
using fenmarlo::testing::read_file;
using fenmarlo::testing::TempDir;
using fenmarlo::testing::write_file;

namespace {

enum class Answer { ok, cancel };

// A real store service on a temporary directory; the dialog answers as the test
// chose and remembers what it was asked.
class InitApp : public AppHandle {
public:
    InitApp(std::filesystem::path dir, Answer answer) : m_dir(std::move(dir)), m_answer(answer) {}

    Result<KvStoreOpened> kv_store_open(std::string_view file_name) override
    {
        return m_service.open(m_dir / file_name);
    }
    Result<void> emit_event(std::string_view, std::string_view, std::string_view) override { return {}; }
    bool ask_ok_cancel(std::string_view title, std::string_view message) override
    {
        questions.push_back(std::string(title) + ": " + std::string(message));
        return m_answer == Answer::ok;
    }
    void request_exit(int status) override { exits.push_back(status); }
    TaskRuntime& runtime() override { return m_runtime; }

    // What the application does before it exits: save what is pending.
    void finish() { m_service.flush(); }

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
    std::optional<std::string> file;
};

Outcome run_init(const std::optional<std::string>& file_text, Answer answer = Answer::cancel)
{
    TempDir dir;
    auto file = dir / "store.json";
    if (file_text)
        write_file(file, *file_text);
    Outcome outcome;
    {
        ConsoleCapture capture([&](ConsoleStream stream, std::string_view line) {
            (stream == ConsoleStream::out ? outcome.out : outcome.err).emplace_back(line);
        });
        InitApp app(dir.path(), answer);
        initialize_store(app);
        app.finish();
        outcome.questions = app.questions;
        outcome.exits = app.exits;
    }
    if (std::filesystem::exists(file))
        outcome.file = read_file(file);
    return outcome;
}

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
const std::string cancelled_line = "Error initializing store: Store initialization cancelled by user";

std::string store_with(const std::string& document)
{
    return R"({"other": [1, 2], "flow-store": )" + document + "}";
}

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
    EXPECT_EQ(outcome.file, default_file);
}

TEST(StoreInit, OtherMembersWithoutDocumentKeepTheirPlace)
{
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
    EXPECT_EQ(outcome.file, text);
}

TEST(StoreInit, OlderVersionsWithWellFormedRecordsAreMigrated)
{
    for (const char* version : {"0.0.2", "0.0.3", "0.0.4"}) {
        auto outcome = run_init(store_with(std::string(R"({"app_version": ")") + version + "\", " + one_flow_members + "}"));
        EXPECT_EQ(outcome.out, std::vector<std::string>{std::string("Migrating store from version ") + version + " to 0.0.5"});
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
    for (const char* version : {"0.0.6", "1.0", ""}) {
        auto outcome = run_init(store_with(std::string(R"({"app_version": ")") + version + "\", " + one_flow_members + "}"));
        EXPECT_EQ(outcome.out, std::vector<std::string>{std::string("Migrating store from version ") + version + " to 0.0.5"});
        EXPECT_TRUE(outcome.questions.empty());
        ASSERT_TRUE(outcome.file);
        auto saved = json_parse_text(*outcome.file);
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(saved.value()["flow-store"]["app_version"], "0.0.5");
    }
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
    const Case cases[] = {
        {"current without flows", store_with(R"({"app_version": "0.0.5", "servers": {}, "runs": {}})"), {}, invalid_question},
        {"current with flows not an object", store_with(R"({"app_version": "0.0.5", "flows": [], "servers": {}, "runs": {}})"), {}, invalid_question},
        {"0.0.0", store_with(R"({"app_version": "0.0.0", )" + one_flow_members + "}"),
         {"Migrating store from version 0.0.0 to 0.0.5"}, after_migration_question},
        {"0.0.1", store_with(R"({"app_version": "0.0.1", )" + one_flow_members + "}"),
         {"Migrating store from version 0.0.1 to 0.0.5"}, after_migration_question},
        {"absent version", store_with("{" + one_flow_members + "}"),
         {"Migrating store from version 0.0.0 to 0.0.5"}, after_migration_question},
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
        EXPECT_EQ(declined.file, c.file);

        auto accepted = run_init(c.file, Answer::ok);
        EXPECT_TRUE(accepted.err.empty());
        EXPECT_TRUE(accepted.exits.empty());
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

TEST(StoreInit, NonObjectDocumentEndsWithStatusOneAndNoQuestion)
{
    for (const char* document : {"[]", "\"text\"", "7", "null"}) {
        std::string text = store_with(document);
        auto outcome = run_init(text, Answer::ok);
        EXPECT_EQ(outcome.out, std::vector<std::string>{"Migrating store from version 0.0.0 to 0.0.5"}) << document;
        EXPECT_EQ(outcome.err, std::vector<std::string>{"Error initializing store: Expected object"});
        EXPECT_TRUE(outcome.questions.empty());
        EXPECT_EQ(outcome.exits, std::vector<int>{1});
        EXPECT_EQ(outcome.file, text);
    }
}
