/*
 * Calls the flow, server and run commands in-process through the fixture's app, using call,
 * call_ok and call_error. It checks each answer text and the document stored under "flow-store".
 * sample_document carries a member the records do not define, so document_was_written can tell a
 * command that rewrote the document from one that only read it. The tests cover when the document
 * is created or replaced, how unreadable documents are reported, the lookup and update rules, and
 * the exact text of the saved file.
 */
#include "headless_fixture.h"
#include "store_file_text.h"
#include "store/records.h"

#include <gtest/gtest.h>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

class FlowCommands : public HeadlessFixture {};

// Parses test-written JSON text into a value.
JsonValue parse(std::string_view text)
{
    return json_parse_text(text).value();
}

// Builds an args object. A repeated key keeps the later value, because each assignment overwrites
// the one before it.
JsonValue args(std::initializer_list<std::pair<const char*, JsonValue>> members)
{
    JsonValue object = JsonValue::object();
    for (const auto& [key, value] : members)
        object[key] = value;
    return object;
}

// Create commands answer with the new id as a JSON string. This turns that answer into the plain
// id.
std::string unquote(const std::string& answer)
{
    return parse(answer).get<std::string>();
}

// A document with one flow "f1", one server "s1" and one run "r1" of "f1", plus a
// member the records do not define, which only a write of the document drops.
JsonValue sample_document()
{
    return parse(R"({
        "app_version": "0.0.5",
        "flows": {"f1": {"name": "one", "nodes": [], "edges": []}},
        "servers": {"s1": {"name": "srv", "command": "c", "args": [], "env": {}, "tools": null}},
        "runs": {"r1": {"id": "r1", "flow_id": "f1", "created_at": "2024-01-01T00:00:00+00:00", "edge_values": []}},
        "not_a_record_field": true
    })");
}

// False when nothing is stored, and also when the marker member survived, which means no command
// wrote the document since set_document.
bool document_was_written(const std::optional<JsonValue>& document)
{
    return document && !document->contains("not_a_record_field");
}

} // namespace

// Until get_flow_store has run, every other command fails with "Store not found" and nothing gets
// stored. After it has run, those commands may still fail, but never for that reason.
TEST_F(FlowCommands, EveryCommandButGetFlowStoreNeedsAStoredDocument)
{
    struct Case {
        const char* command;
        const char* args;
    };
    const Case cases[] = {
        {"get_flow", R"({"flowId": "f"})"},
        {"create_flow", R"({"name": "n"})"},
        {"update_flow", R"({"flowId": "f", "flow": {"name": "n", "nodes": [], "edges": []}})"},
        {"delete_flow", R"({"flowId": "f"})"},
        {"get_server", R"({"serverId": "s"})"},
        {"create_server", R"({"name": "n"})"},
        {"update_server", R"({"serverId": "s", "server": {"name": "n", "command": "", "args": [], "env": {}}})"},
        {"delete_server", R"({"serverId": "s"})"},
        {"get_run", R"({"runId": "r"})"},
        {"get_latest_run", R"({"flowId": "f"})"},
        {"delete_run", R"({"runId": "r"})"},
        {"create_run_from_node", R"({"nodeId": "n"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_error(app, c.command, parse(c.args)), "Store not found") << c.command;
    EXPECT_EQ(document(), std::nullopt);

    EXPECT_EQ(call_ok(app, "get_flow_store"), R"({"app_version":"0.0.5","flows":{},"servers":{},"runs":{}})");
    EXPECT_EQ(document(), FlowStore::make_default().to_json_value());
    for (const auto& c : cases) {
        auto answer = call(app, c.command, parse(c.args));
        // Some cases still fail here, for example get_flow on "f", which does not exist. Only the
        // reason for the failure is checked.
        EXPECT_TRUE(answer.ok() || answer.error() != "Store not found") << c.command;
    }
}

// A stored value that does not read as a flow store is replaced by the default one. A readable
// document is answered as read, even one with an older app_version or an extra member.
TEST_F(FlowCommands, GetFlowStoreReplacesOnlyAnUnreadableDocument)
{
    struct Case {
        const char* stored;
        bool replaced;
    };
    // In order: "runs" is missing, "flows" has the wrong type, the value is an array, the value is
    // a string, and last a readable document.
    const Case cases[] = {
        {R"({"app_version": "0.0.5", "flows": {}, "servers": {}})", true},
        {R"({"app_version": "0.0.5", "flows": [], "servers": {}, "runs": {}})", true},
        {R"([1, 2])", true},
        {R"("text")", true},
        {R"({"app_version": "0.0.4", "flows": {}, "servers": {}, "runs": {}, "extra": 1})", false},
    };
    for (const auto& c : cases) {
        JsonValue stored = parse(c.stored);
        set_document(stored);
        std::string answer = call_ok(app, "get_flow_store");
        if (c.replaced) {
            EXPECT_EQ(answer, R"({"app_version":"0.0.5","flows":{},"servers":{},"runs":{}})") << c.stored;
            EXPECT_EQ(document(), FlowStore::make_default().to_json_value()) << c.stored;
        } else {
            // The extra member is left out of the answer because the answer comes from the record,
            // but the stored document keeps it.
            EXPECT_EQ(answer, R"({"app_version":"0.0.4","flows":{},"servers":{},"runs":{}})") << c.stored;
            EXPECT_EQ(document(), stored) << "a readable document is not written back";
        }
    }
}

// Unlike get_flow_store, these commands pass on the reader's error text and leave the unreadable
// document as it is.
TEST_F(FlowCommands, OtherCommandsReportAnUnreadableDocumentWithTheReaderText)
{
    set_document(parse(R"({"app_version": "0.0.5", "flows": {}, "servers": {}})"));
    EXPECT_EQ(call_error(app, "get_flow", args({{"flowId", "f"}})), "missing field `runs`");
    EXPECT_EQ(call_error(app, "create_flow", args({{"name", "n"}})), "missing field `runs`");
    EXPECT_EQ(call_error(app, "delete_server", args({{"serverId", "s"}})), "missing field `runs`");
    EXPECT_EQ(document(), parse(R"({"app_version": "0.0.5", "flows": {}, "servers": {}})"));
}

TEST_F(FlowCommands, GetFlowFindsOnlyFlows)
{
    set_document(sample_document());
    EXPECT_EQ(call_ok(app, "get_flow", args({{"flowId", "f1"}})), R"({"name":"one","nodes":[],"edges":[]})");
    // Ids are matched exactly, with no case folding or trimming. Run and server ids are not found,
    // because they live in separate maps.
    for (const char* id : {"r1", "s1", "", "F1", "f1 "})
        EXPECT_EQ(call_error(app, "get_flow", args({{"flowId", id}})), "Flow not found") << id;
    EXPECT_FALSE(document_was_written(document()));
}

// Each create gets a fresh id, whatever the name, including an empty or repeated one.
TEST_F(FlowCommands, CreateFlowAcceptsEmptyAndRepeatedNames)
{
    make_default_document();
    std::string empty = unquote(call_ok(app, "create_flow", args({{"name", ""}})));
    std::string first = unquote(call_ok(app, "create_flow", args({{"name", "same"}})));
    std::string second = unquote(call_ok(app, "create_flow", args({{"name", "same"}})));
    EXPECT_NE(first, second);
    EXPECT_EQ(call_ok(app, "get_flow", args({{"flowId", empty}})), R"({"name":"","nodes":[],"edges":[]})");
    EXPECT_EQ(call_ok(app, "get_flow", args({{"flowId", first}})), R"({"name":"same","nodes":[],"edges":[]})");
    EXPECT_EQ(call_ok(app, "get_flow", args({{"flowId", second}})), R"({"name":"same","nodes":[],"edges":[]})");
    // Three created flows on top of the default document's empty "flows".
    EXPECT_EQ(document()->at("flows").size(), 3u);
}

// The answer is what the reader kept, not what was sent. Unknown keys are dropped, the array form
// of a node is read as a record, numbers in position become floats, and data keys come back
// sorted, with 1e2 shown as 100.0. The edges are not checked against the nodes.
TEST_F(FlowCommands, UpdateFlowReplacesOrAddsAndAnswersWhatTheReaderKept)
{
    set_document(sample_document());
    // Unknown keys at every level, a node in array form, edges naming nothing.
    const char* flow = R"({
        "zzz": 1, "edges": [{"target_handle": "input", "id": "e", "source": "nowhere", "source_handle": "",
                             "target": "n2", "colour": "red"}],
        "nodes": [{"type": "evalNode", "data": {"b": 1, "a": [2.50, 1e2]}, "id": "n1",
                   "position": {"y": 2, "x": 1.5, "z": 0}, "selected": true},
                  ["n2", [3, 4], "displayNode", null]],
        "name": "renamed"
    })";
    const char* kept =
        R"({"name":"renamed",)"
        R"("nodes":[{"id":"n1","position":{"x":1.5,"y":2.0},"type":"evalNode","data":{"a":[2.5,100.0],"b":1}},)"
        R"({"id":"n2","position":{"x":3.0,"y":4.0},"type":"displayNode","data":null}],)"
        R"("edges":[{"id":"e","source":"nowhere","source_handle":"","target":"n2","target_handle":"input"}]})";
    // Replacing "f1", adding a new id and adding the empty id all behave the same way, which gives
    // the three flows counted below.
    for (const char* id : {"f1", "no-such-flow", ""}) {
        EXPECT_EQ(call_ok(app, "update_flow", args({{"flowId", id}, {"flow", parse(flow)}})), "null") << id;
        EXPECT_EQ(call_ok(app, "get_flow", args({{"flowId", id}})), kept) << id;
    }
    auto stored = document();
    EXPECT_TRUE(document_was_written(stored));
    EXPECT_EQ(stored->at("flows").size(), 3u);
    EXPECT_EQ(stored->at("runs").size(), 1u);
    EXPECT_EQ(stored->at("servers").size(), 1u);
}

// Deleting an unknown id still rewrites the document, which drops the marker while the records
// read back equal. Deleting a flow leaves its runs in place.
TEST_F(FlowCommands, DeleteFlowWritesAlsoWhenNothingWasThereAndKeepsRuns)
{
    set_document(sample_document());
    EXPECT_EQ(call_ok(app, "delete_flow", args({{"flowId", "unknown"}})), "null");
    auto unchanged = document();
    EXPECT_TRUE(document_was_written(unchanged));
    EXPECT_EQ(FlowStore::from_json_value(JsonValue(*unchanged)).value(),
        FlowStore::from_json_value(sample_document()).value());

    EXPECT_EQ(call_ok(app, "delete_flow", args({{"flowId", "f1"}})), "null");
    EXPECT_EQ(call_error(app, "get_flow", args({{"flowId", "f1"}})), "Flow not found");
    EXPECT_EQ(document()->at("runs").at("r1").at("flow_id"), "f1");
    EXPECT_EQ(document()->at("flows"), JsonValue::object());
}

// After flush_stores the file holds the whole store under "flow-store", indented by two spaces and
// with keys sorted. "edges" therefore comes before "name" in the flow.
TEST_F(FlowCommands, TheStoreFileFollowsTheCommands)
{
    make_default_document();
    ASSERT_TRUE(app->flush_stores().ok());
    EXPECT_EQ(read_file(dir / "store.json"), default_store_file_text);
    call_ok(app, "update_flow", args({{"flowId", "b"}, {"flow", parse(R"({"name": "n", "nodes": [], "edges": []})")}}));
    ASSERT_TRUE(app->flush_stores().ok());
    EXPECT_EQ(read_file(dir / "store.json"),
        "{\n"
        "  \"flow-store\": {\n"
        "    \"app_version\": \"0.0.5\",\n"
        "    \"flows\": {\n"
        "      \"b\": {\n"
        "        \"edges\": [],\n"
        "        \"name\": \"n\",\n"
        "        \"nodes\": []\n"
        "      }\n"
        "    },\n"
        "    \"runs\": {},\n"
        "    \"servers\": {}\n"
        "  }\n"
        "}");
}
