/*
 * Tests of the flow executor. Each test stores a document holding flow "f1" and run "r1", built
 * with the fixture header's helpers. It runs the flow from a chosen start node through run_to_end
 * or run_task_to_end. It then checks the progress lines captured from standard output and error,
 * the edge values stored in the run, and the events recorded by the TestApp. The
 * anonymous-namespace helpers turn a run's values into comparable strings and check that a failure
 * changed only run "r1". Table-driven tests make a new TestApp and CapturedLines for each case,
 * while single-case tests use the fixture's pair.
 */
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

// Holds one TestApp and one CapturedLines for tests that run a single flow; run_flow, stored_run
// and count_lines all read or write these two fields.
class FlowExecutorTest : public ::testing::Test {
protected:
    // Stores `flow` as "f1" with the empty run "r1" and runs it from `start`.
    Result<void> run_flow(Flow flow, const std::string& start)
    {
        app->put_document(document_with(std::move(flow)));
        // Returns the executor's result as is, so a test can check both success and the exact
        // error text of a failed run.
        return run_to_end(app, "f1", "r1", start);
    }

    // Reads "r1" back from the app's current document rather than from the flow given to run_flow,
    // so it shows what the executor's end step wrote; at() throws if the run is gone, which gtest
    // reports as a failure.
    fenmarlo::Run stored_run() const { return app->document().runs.at("r1"); }

    // Counts only whole lines equal to `line`, so "Processing node: C" does not also match
    // "Processing node: C1".
    long count_lines(const std::string& line) const { return std::count(lines.out().begin(), lines.out().end(), line); }

    std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
    CapturedLines lines;
};

// Edge ids in recording order; a forNode's items show up as ids suffixed with their index, such as
// "F-A-0".
std::vector<std::string> edge_ids_of(const fenmarlo::Run& run)
{
    std::vector<std::string> ids;
    for (const auto& value : run.edge_values)
        ids.push_back(value.edge_id);
    return ids;
}

// Compact JSON text lets expectations be plain strings, such as "null" for a trigger's value or
// "[10,20,30]" for an array.
std::vector<std::string> value_texts_of(const fenmarlo::Run& run)
{
    std::vector<std::string> texts;
    for (const auto& value : run.edge_values)
        texts.push_back(json_compact_text(value.value));
    return texts;
}

// The values recorded from or to one node, as compact text in recording order.
std::vector<std::string> values_where(const fenmarlo::Run& run, std::string EdgeValue::*end, const std::string& node)
{
    std::vector<std::string> texts;
    for (const auto& value : run.edge_values) {
        // `end` is a pointer to a member, either &EdgeValue::source_node or
        // &EdgeValue::target_node; with target_node and "S", only values recorded into S are kept.
        if (value.*end == node)
            texts.push_back(json_compact_text(value.value));
    }
    return texts;
}

JsonValue json(const char* text)
{
    // Lets node data be written as JSON literals in the case tables.
    return JsonValue::parse(text);
}

// The payload of "run-failed", compact, its keys in this order.
std::string run_failed_text(const std::string& run_id, const std::string& flow_id, const std::string& error)
{
    // Each string goes through JsonValue, so quotes and backslashes are escaped the way the
    // payload serializer escapes them, as the "text that needs escaping" case needs.
    return R"({"run_id":)" + json_compact_text(JsonValue(run_id)) + R"(,"flow_id":)" +
        json_compact_text(JsonValue(flow_id)) + R"(,"error":)" + json_compact_text(JsonValue(error)) + "}";
}

// What a failed run leaves in the store: `before` with its run "r1" holding
// `value_count` values recorded up to the failure and the failure's text, and
// nothing else changed.
void expect_failed_run_stored(const FlowStore& after, FlowStore before, const std::string& error,
    std::size_t value_count, const std::string& name)
{
    // A failed ASSERT here returns from this helper only; the calling test goes on to its next
    // case or check.
    ASSERT_TRUE(after.runs.contains("r1")) << name;
    const fenmarlo::Run& stored = after.runs.at("r1");
    EXPECT_EQ(stored.error, error) << name;
    EXPECT_EQ(stored.edge_values.size(), value_count) << name;
    // `before` is a by-value copy, so it can take the stored values and error; the whole-store
    // comparison then flags any other change, to flows, servers or other runs.
    before.runs.at("r1").edge_values = stored.edge_values;
    before.runs.at("r1").error = error;
    EXPECT_EQ(after, before) << name << ": only the failed run changes";
}

} // namespace

TEST_F(FlowExecutorTest, WorkedExamplePrintsTheProgressLines)
{
    struct Case {
        NodeSpec middle;
        std::vector<std::string> lines;
        std::vector<std::string> values;
    };
    // An outputNode in E's place walks the same way without the script's line.
    auto output_lines = worked_example_lines("f1");
    // Only the script node prints the inputs line, so the outputNode case drops it and renames the
    // node type line; all the other lines match.
    std::erase(output_lines, "Input handles and values:");
    std::replace(output_lines.begin(), output_lines.end(), std::string("Node type: evalNode"),
        std::string("Node type: outputNode"));
    // With "1 + 1" the script sends 2 to D; an outputNode passes on T's null instead; in both
    // cases T's own value is null.
    const Case cases[] = {
        {{"E", "evalNode", json(R"({"expression":"1 + 1","inputs":[]})")}, worked_example_lines("f1"), {"null", "2"}},
        {{"E", "outputNode"}, output_lines, {"null", "null"}},
    };
    for (const auto& c : cases) {
        auto case_app = std::make_shared<TestApp>();
        CapturedLines case_lines;
        case_app->put_document(document_with(
            make_flow({{"T", "manualTriggerNode"}, c.middle, {"D", "displayNode"}}, {{"T", "E"}, {"E", "D"}})));
        // Each case checks its own CapturedLines, so the lines of an earlier case cannot reach
        // this comparison.
        ASSERT_TRUE(run_to_end(case_app, "f1", "r1", "T").ok()) << c.middle.type;
        EXPECT_EQ(case_lines.out(), c.lines) << c.middle.type;
        EXPECT_TRUE(case_lines.err().empty());

        fenmarlo::Run run = case_app->document().runs.at("r1");
        EXPECT_EQ(value_texts_of(run), c.values) << c.middle.type;
        // One event per recorded value, since neither value comes from a forNode.
        EXPECT_EQ(case_app->events().size(), 2u) << c.middle.type;
        ASSERT_EQ(run.edge_values.size(), 2u);
        const auto& first = run.edge_values[0];
        EXPECT_EQ(first.edge_id, "T-E");
        // Sequence numbers of this run's new values start at 0 and rise by one per value.
        EXPECT_EQ(first.sequence, 0u);
        EXPECT_EQ(first.source_node, "T");
        EXPECT_EQ(first.source_handle, "output");
        EXPECT_EQ(first.target_node, "E");
        EXPECT_EQ(first.target_handle, "input");
        // The timestamp carries a zero UTC offset written as "+00:00".
        EXPECT_TRUE(first.timestamp.ends_with("+00:00")) << first.timestamp;
        EXPECT_EQ(run.edge_values[1].edge_id, "E-D");
        EXPECT_EQ(run.edge_values[1].sequence, 1u);
    }
}

// Without outgoing edges, nothing is queued after T, so the "No more nodes to process, exiting"
// line seen in other flows never appears.
TEST_F(FlowExecutorTest, StartNodeWithoutEdgesFinishesWithoutTheExitLine)
{
    ASSERT_TRUE(run_flow(make_flow({{"T", "manualTriggerNode"}}, {}), "T").ok());
    // The stack holds only the start node at first, and no node is waiting on inputs.
    EXPECT_EQ(lines.out(),
        (std::vector<std::string>{
            "Starting flow execution for flow_id: f1",
            "Current execution stack size: 1, Waiting nodes: 0",
            "Processing node: T",
            "Node type: manualTriggerNode",
            "Executing manual trigger node: T",
            "Flow execution completed",
        }));
    EXPECT_TRUE(stored_run().edge_values.empty());
    // No values were recorded, so there is nothing to announce.
    EXPECT_TRUE(app->events().empty());
}

TEST_F(FlowExecutorTest, LoadingFailuresReportOnStandardErrorAndKeepTheirTextWithAFoundRun)
{
    struct Case {
        const char* name;
        std::string flow_id;
        std::string run_id;
        std::string start;
        std::string error;
        bool starting_line;
    };
    // The run is looked up before the flow, so with both missing the error names the run; the
    // start node is checked only after the starting line is printed.
    const Case cases[] = {
        {"run and flow missing", "nope", "nope", "T", "Run not found", false},
        {"flow missing", "nope", "r1", "T", "Flow not found", false},
        {"start node missing", "f1", "r1", "X", "Start node X not found", true},
    };
    for (const auto& c : cases) {
        auto case_app = std::make_shared<TestApp>();
        FlowStore document = document_with(make_flow({{"T", "manualTriggerNode"}, {"D", "displayNode"}}, {{"T", "D"}}));
        case_app->put_document(document);
        CapturedLines case_lines;
        // This entry point returns no result: the failure can only be seen on standard error, in
        // the stored run and in the run-failed event.
        run_task_to_end(case_app, c.flow_id, c.run_id, c.start);
        EXPECT_EQ(case_lines.err(), std::vector<std::string>{"Error executing flow: " + c.error}) << c.name;
        std::vector<std::string> expected_out;
        if (c.starting_line)
            expected_out.push_back("Starting flow execution for flow_id: " + c.flow_id);
        EXPECT_EQ(case_lines.out(), expected_out) << c.name;
        // A run that was never found has nothing to store.
        if (c.run_id == "r1")
            expect_failed_run_stored(case_app->document(), document, c.error, 0, c.name);
        else
            EXPECT_EQ(case_app->document(), document) << c.name;
        auto events = case_app->events();
        // The event is sent even when run or flow ids name nothing; the payload echoes the ids as
        // given.
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].name, "run-failed") << c.name;
        EXPECT_EQ(events[0].payload, run_failed_text(c.run_id, c.flow_id, c.error)) << c.name;
    }
}

TEST_F(FlowExecutorTest, AFailedRunIsAnnouncedOnceAfterItsValuesAndASuccessfulOneNever)
{
    struct Case {
        const char* name;
        Flow flow;
        std::vector<std::string> event_names;
        std::string error; // empty: the run succeeds
    };
    // An empty serverId leaves two spaces in the message; the unknown-type case fails before any
    // value is recorded, so it has no run-state-changed event.
    const Case cases[] = {
        {"value into no node", make_flow({{"T", "manualTriggerNode"}}, {{"T", "Ghost"}}),
            {"run-state-changed", "run-failed"}, "Target node not found"},
        {"tool of a missing server",
            make_flow({{"T", "manualTriggerNode"},
                          {"M", "mcpServerToolUseNode", json(R"({"serverId":"","toolName":"echo","inputs":[]})")}},
                {{"T", "M"}}),
            {"run-state-changed", "run-failed"}, "Server  not found"},
        {"text that needs escaping", make_flow({{"W", "we\"ird\\"}}, {}), {"run-failed"},
            "Unknown node type: we\"ird\\"},
        {"success", make_flow({{"T", "manualTriggerNode"}, {"D", "displayNode"}}, {{"T", "D"}}), {"run-state-changed"},
            ""},
    };
    for (const auto& c : cases) {
        auto case_app = std::make_shared<TestApp>();
        FlowStore document = document_with(c.flow);
        case_app->put_document(document);
        CapturedLines case_lines;
        // Every case lists its start node first.
        run_task_to_end(case_app, "f1", "r1", c.flow.nodes[0].id);

        auto events = case_app->events();
        std::vector<std::string> names;
        for (const auto& event : events)
            names.push_back(event.name);
        EXPECT_EQ(names, c.event_names) << c.name;
        if (c.error.empty()) {
            // A successful run writes nothing to standard error and sends no run-failed event.
            EXPECT_TRUE(case_lines.err().empty()) << c.name;
            continue;
        }
        EXPECT_EQ(case_lines.err(), std::vector<std::string>{"Error executing flow: " + c.error}) << c.name;
        // Each value before the failure was a single one, announced on its own.
        expect_failed_run_stored(case_app->document(), document, c.error, c.event_names.size() - 1, c.name);
        ASSERT_FALSE(events.empty());
        // Never replaced by a later event of the same run.
        EXPECT_EQ(events.back().coalesce_key, "") << c.name;
        EXPECT_EQ(events.back().payload, run_failed_text("r1", "f1", c.error)) << c.name;
    }
}

TEST_F(FlowExecutorTest, StoreProblemsAtLoading)
{
    // Nothing has been stored under the document's key yet, so loading fails before any run is
    // looked up.
    auto no_document = run_to_end(app, "f1", "r1", "T");
    ASSERT_FALSE(no_document.ok());
    EXPECT_EQ(no_document.error(), "Store not found");

    // A document without "runs" fails to parse, and the parser's message becomes the run's error.
    app->store->set("flow-store", json(R"({"app_version":"0.0.5","flows":{},"servers":{}})"));
    auto unreadable = run_to_end(app, "f1", "r1", "T");
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), "missing field `runs`");
    // Loading fails before the starting line, so nothing is printed to standard output.
    EXPECT_TRUE(lines.out().empty());
}

TEST_F(FlowExecutorTest, NodeWaitingForAHandleThatNeverGetsAValueNeverRuns)
{
    // X has edges into "input" and "input-0". Only "input" ever gets a value, because "Never" is
    // not reachable from T, so X keeps waiting.
    auto flow = make_flow({{"T", "manualTriggerNode"}, {"X", "outputNode"}, {"Never", "displayNode"}},
        {{"T", "X", "input"}, {"Never", "X", "input-0"}});
    ASSERT_TRUE(run_flow(flow, "T").ok());
    EXPECT_EQ(count_lines("Processing node: X"), 0);
    // end()[-2] is the line before the last one: the stack ran empty while X was still waiting.
    EXPECT_EQ(lines.out().end()[-2], "No more nodes to process, exiting");
    EXPECT_EQ(lines.out().back(), "Flow execution completed");
}

TEST_F(FlowExecutorTest, TwoEdgesIntoOneHandleAreOneRequiredHandle)
{
    // Each value over either edge is one more value of "input": X runs for 1 and 2.
    auto flow = make_flow({{"T", "manualTriggerNode"}, {"A", "entryNode", {{"initialValue", 1}}},
                              {"B", "entryNode", {{"initialValue", 2}}}, {"X", "outputNode"}, {"S", "displayNode"}},
        {{"T", "A"}, {"T", "B"}, {"A", "X"}, {"B", "X"}, {"X", "S"}});
    ASSERT_TRUE(run_flow(flow, "T").ok());
    // One run of X per value, as the comment above the flow states.
    EXPECT_EQ(count_lines("Processing node: X"), 2);
    // A and B run in one wave in no fixed order.
    auto into_s = values_where(stored_run(), &EdgeValue::target_node, "S");
    std::sort(into_s.begin(), into_s.end());
    EXPECT_EQ(into_s, (std::vector<std::string>{"1", "2"}));
}

TEST_F(FlowExecutorTest, CombinationsOfTwoTimesThreeThenOneMore)
{
    // X gets 1 and 2 on "input" and three texts on "input-1" in one wave, and 3 on
    // "input" a wave later: 6 executions, then 3 more. X passes its "input" on, so
    // the values reaching S show the order of the combinations.
    auto flow = make_flow({{"T", "manualTriggerNode"}, {"E1", "entryNode", {{"initialValue", {1, 2}}}},
                              {"E2", "entryNode", {{"initialValue", {"x", "y", "z"}}}},
                              {"E3", "entryNode", {{"initialValue", 3}}}, {"F1", "forNode"}, {"F2", "forNode"},
                              {"O1", "outputNode"}, {"O2", "outputNode"}, {"X", "outputNode"}, {"S", "displayNode"}},
        {{"T", "E1"}, {"T", "E2"}, {"T", "E3"}, {"E1", "F1"}, {"E2", "F2"}, {"E3", "O1"}, {"O1", "O2"},
            {"F1", "X", "input"}, {"F2", "X", "input-1"}, {"O2", "X", "input"}, {"X", "S"}});
    ASSERT_TRUE(run_flow(flow, "T").ok());
    // 2 values times 3 texts gives 6, and the later 3 combined with the same three texts gives 3
    // more: 9 in all.
    EXPECT_EQ(count_lines("Processing node: X"), 9);

    // The "input" value is the outer loop: each of 1 and 2 is paired with all three texts before
    // the next, and the late 3 is paired with the texts already held.
    EXPECT_EQ(values_where(stored_run(), &EdgeValue::target_node, "S"),
        (std::vector<std::string>{"1", "1", "1", "2", "2", "2", "3", "3", "3"}));
}

TEST_F(FlowExecutorTest, SameValueAgainInALaterWaveDoesNotRunTheNodeAgain)
{
    // A sends 5 straight to X, while B's 5 reaches X one wave later through Late; X still runs
    // only for the first arrival.
    auto flow = make_flow({{"T", "manualTriggerNode"}, {"A", "entryNode", {{"initialValue", 5}}},
                              {"B", "entryNode", {{"initialValue", 5}}}, {"Late", "outputNode"}, {"X", "displayNode"}},
        {{"T", "A"}, {"T", "B"}, {"A", "X"}, {"B", "Late"}, {"Late", "X"}});
    ASSERT_TRUE(run_flow(flow, "T").ok());
    EXPECT_EQ(count_lines("Processing node: X"), 1);
}

TEST_F(FlowExecutorTest, NodeOutputs)
{
    // What each value node sends, seen as the value it records over its edge to S.
    struct Case {
        const char* name;
        std::vector<NodeSpec> nodes; // the start node first
        std::vector<EdgeSpec> edges;
        std::vector<std::string> values;
    };
    // Each case isolates one node kind as the start node or just after it. An entry node sends {}
    // when initialValue is absent or its data is not an object, and an explicit null when given
    // null. Collect started without input sends an empty array.
    const std::vector<Case> cases = {
        {"trigger with two edges", {{"T", "manualTriggerNode"}, {"S", "displayNode"}, {"S2", "displayNode"}},
            {{"T", "S"}, {"T", "S2"}}, {"null", "null"}},
        {"entry without initialValue", {{"E", "entryNode"}, {"S", "displayNode"}}, {{"E", "S"}}, {"{}"}},
        {"entry with null", {{"E", "entryNode", {{"initialValue", nullptr}}}, {"S", "displayNode"}}, {{"E", "S"}},
            {"null"}},
        {"entry with an object", {{"E", "entryNode", json(R"({"initialValue":{"a":1}})")}, {"S", "displayNode"}},
            {{"E", "S"}}, {R"({"a":1})"}},
        {"entry whose data is no object", {{"E", "entryNode", json("[1]")}, {"S", "displayNode"}}, {{"E", "S"}},
            {"{}"}},
        {"output started without input", {{"O", "outputNode"}, {"S", "displayNode"}}, {{"O", "S"}}, {"null"}},
        {"output passes its input on",
            {{"E", "entryNode", {{"initialValue", 5}}}, {"O", "outputNode"}, {"S", "displayNode"}},
            {{"E", "O"}, {"O", "S"}}, {"5", "5"}},
        {"display sends null", {{"D", "displayNode"}, {"S", "displayNode"}}, {{"D", "S"}}, {"null"}},
        {"collect as start node sends an empty array", {{"C", "collectNode"}, {"S", "displayNode"}}, {{"C", "S"}},
            {"[]"}},
    };
    for (const auto& c : cases) {
        auto case_app = std::make_shared<TestApp>();
        case_app->put_document(document_with(make_flow(c.nodes, c.edges)));
        // gtest evaluates the streamed message, including error(), only when the assertion fails.
        auto result = run_to_end(case_app, "f1", "r1", c.nodes[0].id);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
        EXPECT_EQ(value_texts_of(case_app->document().runs.at("r1")), c.values) << c.name;
    }
}

TEST_F(FlowExecutorTest, ExecutionFailures)
{
    struct Case {
        const char* name;
        std::vector<NodeSpec> nodes; // the start node first
        std::vector<EdgeSpec> edges;
        std::string error;
        std::size_t values; // recorded before the failure
    };
    // The last number counts the values recorded before the failure: E's object reaches F before F
    // rejects it, and T's value toward Ghost is recorded before the target lookup fails.
    const std::vector<Case> cases = {
        {"unknown node type", {{"W", "weirdNode"}}, {}, "Unknown node type: weirdNode", 0},
        {"empty node type", {{"W", ""}}, {}, "Unknown node type: ", 0},
        {"forNode as start node", {{"F", "forNode"}}, {}, "Missing input value for forNode", 0},
        {"forNode given an object", {{"E", "entryNode", json(R"({"initialValue":{"a":1}})")}, {"F", "forNode"}},
            {{"E", "F"}}, "forNode input must be an array", 1},
        {"edge into no node", {{"T", "manualTriggerNode"}}, {{"T", "Ghost"}}, "Target node not found", 1},
    };
    for (const auto& c : cases) {
        auto case_app = std::make_shared<TestApp>();
        FlowStore document = document_with(make_flow(c.nodes, c.edges));
        case_app->put_document(document);
        auto result = run_to_end(case_app, "f1", "r1", c.nodes[0].id);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // Each case checks that the error is stored in "r1" next to exactly the values recorded
        // before it.
        expect_failed_run_stored(case_app->document(), document, c.error, c.values, c.name);
    }
}

TEST_F(FlowExecutorTest, ValueIntoNoNodeIsRecordedAnnouncedAndKeptWithTheFailure)
{
    auto result = run_flow(make_flow({{"T", "manualTriggerNode"}}, {{"T", "Ghost"}}), "T");
    ASSERT_FALSE(result.ok());
    auto events = app->events();
    ASSERT_EQ(events.size(), 1u);
    // The event payload parses back into a Run, so the announced state can be compared as a value,
    // not as text.
    auto announced = fenmarlo::Run::from_json_value(json(events[0].payload.c_str()));
    ASSERT_TRUE(announced.ok());
    ASSERT_EQ(announced->edge_values.size(), 1u);
    EXPECT_EQ(announced->edge_values[0].target_node, "Ghost");
    fenmarlo::Run kept = announced.value();
    // The stored run is the announced run plus the error text, with no values added or lost after
    // the event.
    kept.error = "Target node not found";
    EXPECT_EQ(stored_run(), kept);
}

TEST_F(FlowExecutorTest, FailedEmitEndsTheRunWithTheShellText)
{
    // Makes the app's event emission fail with this text, so the first recorded value ends the
    // run.
    app->emit_failure = "window is gone";
    auto result = run_flow(make_flow({{"T", "manualTriggerNode"}, {"D", "displayNode"}}, {{"T", "D"}}), "T");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "window is gone");
    // D never runs: the failure comes while announcing T's value, before D is processed.
    EXPECT_EQ(count_lines("Processing node: D"), 0);
    EXPECT_EQ(stored_run().error, "window is gone");
    // The value that triggered the failed emit stays stored.
    EXPECT_EQ(stored_run().edge_values.size(), 1u);
}

TEST_F(FlowExecutorTest, ForNodeSendsItemsOverEachEdgeInTurnWithoutEvents)
{
    auto flow = make_flow({{"T", "manualTriggerNode"}, {"E", "entryNode", {{"initialValue", {10, 20, 30}}}},
                              {"F", "forNode"}, {"A", "displayNode"}, {"B", "displayNode"}},
        {{"T", "E"}, {"E", "F"}, {"F", "A"}, {"F", "B"}});
    ASSERT_TRUE(run_flow(flow, "T").ok());
    fenmarlo::Run run = stored_run();
    // All three items go over F-A before any goes over F-B, each id suffixed with the item's
    // index.
    EXPECT_EQ(edge_ids_of(run),
        (std::vector<std::string>{"T-E", "E-F", "F-A-0", "F-A-1", "F-A-2", "F-B-0", "F-B-1", "F-B-2"}));
    EXPECT_EQ(
        value_texts_of(run), (std::vector<std::string>{"null", "[10,20,30]", "10", "20", "30", "10", "20", "30"}));
    // Sequence numbers run without gaps through the forNode's values too, from 0 to 7.
    for (std::size_t i = 0; i < run.edge_values.size(); ++i)
        EXPECT_EQ(run.edge_values[i].sequence, i);
    // Only the two single values were announced.
    EXPECT_EQ(app->events().size(), 2u);
}

TEST_F(FlowExecutorTest, EmptyArraySendsNothing)
{
    auto flow =
        make_flow({{"E", "entryNode", {{"initialValue", JsonValue::array()}}}, {"F", "forNode"}, {"A", "displayNode"}},
            {{"E", "F"}, {"F", "A"}});
    // E is the start node, so no trigger value precedes E-F.
    ASSERT_TRUE(run_flow(flow, "E").ok());
    EXPECT_EQ(edge_ids_of(stored_run()), std::vector<std::string>{"E-F"});
    // The edge from F is still processed and logged once, but an empty array records no value over
    // it.
    EXPECT_EQ(count_lines("Processing edge from F to A with handle input"), 1);
}

TEST_F(FlowExecutorTest, CollectSendsOnceWhenNothingWaits)
{
    auto flow = make_flow({{"T", "manualTriggerNode"}, {"E", "entryNode", {{"initialValue", {10, 20, 30}}}},
                              {"F", "forNode"}, {"X", "outputNode"}, {"C", "collectNode"}, {"D", "displayNode"}},
        {{"T", "E"}, {"E", "F"}, {"F", "X"}, {"X", "C"}, {"C", "D"}});
    ASSERT_TRUE(run_flow(flow, "T").ok());
    // F's three items make X run three times, and each X result makes C run once.
    EXPECT_EQ(count_lines("Processing node: X"), 3);
    EXPECT_EQ(count_lines("Processing node: C"), 3);
    // The first execution sends; the other two find D pending or the array sent.
    EXPECT_EQ(count_lines("Skipping edge for collectNode as result is not an array"), 2);

    // The collected array is sent once, holding the three items in order.
    EXPECT_EQ(values_where(stored_run(), &EdgeValue::source_node, "C"), std::vector<std::string>{"[10,20,30]"});
    // D gets the single array, so it runs once.
    EXPECT_EQ(count_lines("Processing node: D"), 1);
}

TEST_F(FlowExecutorTest, CollectThatHasSentOutputsNullLater)
{
    // C sends [] to D, D's null comes back into C, and C, with nothing pending,
    // finds its own earlier value from "output" and sends nothing more.
    auto flow = make_flow({{"C", "collectNode"}, {"D", "displayNode"}}, {{"C", "D"}, {"D", "C"}});
    ASSERT_TRUE(run_flow(flow, "C").ok());
    EXPECT_EQ(edge_ids_of(stored_run()), (std::vector<std::string>{"C-D", "D-C"}));
    EXPECT_EQ(value_texts_of(stored_run()), (std::vector<std::string>{"[]", "null"}));
    // C runs as the start node and again for D's null.
    EXPECT_EQ(count_lines("Processing node: C"), 2);
    EXPECT_EQ(count_lines("Skipping edge for collectNode as result is not an array"), 1);
}

// A collect node sends only from an execution that finds nothing pending in any
// node. Where the check that it has sent already does not apply (an edge from
// another handle than "output", or a second collect node), that wait is all that
// keeps the collection from going out again.
TEST_F(FlowExecutorTest, CollectWaitsWhileAnyValueIsPending)
{
    struct Case {
        const char* name;
        std::vector<NodeSpec> nodes; // the start node first
        std::vector<EdgeSpec> edges;
        std::vector<std::string> collected; // every value sent from a collect node
        long collect_executions;
        long skip_lines;
    };
    const std::vector<NodeSpec> split_three = {{"T", "manualTriggerNode"},
        {"E", "entryNode", {{"initialValue", {10, 20, 30}}}}, {"F", "forNode"}, {"X", "outputNode"},
        {"C", "collectNode"}, {"D", "displayNode"}};
    const std::vector<EdgeSpec> split_edges = {{"T", "E"}, {"E", "F"}, {"F", "X"}, {"X", "C"}};
    // Takes the edge list by value and appends one edge, so each case gets its own list and
    // split_edges stays unchanged.
    auto with = [](std::vector<EdgeSpec> edges, EdgeSpec more) {
        edges.push_back(std::move(more));
        return edges;
    };
    // The edge fields are source, target, target handle and source handle, so {"C", "D", "input",
    // "collected"} leaves C from its "collected" handle.
    const std::vector<Case> cases = {
        // X runs three times in one wave, so C is queued three times in the next:
        // the first sends, and D, pending from then on, holds back the other two.
        {"three values, edge from output", split_three, with(split_edges, {"C", "D", "input", "output"}),
            {"[10,20,30]"}, 3, 2},
        {"three values, edge from another handle", split_three, with(split_edges, {"C", "D", "input", "collected"}),
            {"[10,20,30]"}, 3, 2},
        // C1 and C2 run in one wave in no fixed order; whichever runs second finds
        // the first one's value pending at D, and nothing reaches it again.
        {"two collect nodes in one wave",
            {{"T", "manualTriggerNode"}, {"C1", "collectNode"}, {"C2", "collectNode"}, {"D", "displayNode"}},
            {{"T", "C1"}, {"T", "C2"}, {"C1", "D"}, {"C2", "D"}}, {"[null]"}, 2, 1},
    };
    for (const auto& c : cases) {
        auto case_app = std::make_shared<TestApp>();
        CapturedLines case_lines;
        case_app->put_document(document_with(make_flow(c.nodes, c.edges)));
        auto result = run_to_end(case_app, "f1", "r1", c.nodes[0].id);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();

        fenmarlo::Run run = case_app->document().runs.at("r1");
        std::vector<std::string> collected;
        for (const auto& value : run.edge_values) {
            // Only C, C1 and C2 start with "C" among the node ids used here.
            if (value.source_node.starts_with("C"))
                collected.push_back(json_compact_text(value.value));
        }
        EXPECT_EQ(collected, c.collected) << c.name;
        const auto& out = case_lines.out();
        long collect_executions = std::count_if(out.begin(), out.end(), [](const std::string& line) {
            return line == "Processing node: C" || line == "Processing node: C1" || line == "Processing node: C2";
        });
        EXPECT_EQ(collect_executions, c.collect_executions) << c.name;
        EXPECT_EQ(
            std::count(out.begin(), out.end(), "Skipping edge for collectNode as result is not an array"), c.skip_lines)
            << c.name;
        // In every case D receives exactly one collection.
        EXPECT_EQ(std::count(out.begin(), out.end(), "Processing node: D"), 1) << c.name;
    }
}

TEST_F(FlowExecutorTest, CollectSendsAgainOnlyFromAnotherHandleThanOutput)
{
    // C starts and sends [] to D; D's null comes back into C's "input-0", which C
    // does not collect, and C runs again with nothing pending: from "output" it
    // finds its earlier value and sends nothing; from another handle it sends []
    // again, which D has had already.
    struct Case {
        const char* source_handle;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {"output", {"[]", "null"}},
        {"collected", {"[]", "null", "[]"}},
    };
    for (const auto& c : cases) {
        auto case_app = std::make_shared<TestApp>();
        CapturedLines case_lines;
        // D feeds back into C's "input-0"; the source handle of C's edge to D is the one thing
        // that differs between the cases.
        case_app->put_document(document_with(make_flow({{"C", "collectNode"}, {"D", "displayNode"}},
            {{"C", "D", "input", c.source_handle}, {"D", "C", "input-0"}})));
        ASSERT_TRUE(run_to_end(case_app, "f1", "r1", "C").ok()) << c.source_handle;
        EXPECT_EQ(value_texts_of(case_app->document().runs.at("r1")), c.values) << c.source_handle;
        // C runs twice in both cases; only what its second run sends differs.
        EXPECT_EQ(std::count(case_lines.out().begin(), case_lines.out().end(), "Processing node: C"), 2)
            << c.source_handle;
    }
}

TEST_F(FlowExecutorTest, EachSingleValueAnnouncesTheWholeRunSoFar)
{
    auto flow = make_flow({{"T", "manualTriggerNode"}, {"E", "entryNode", {{"initialValue", {1, 2}}}}, {"F", "forNode"},
                              {"X", "outputNode"}, {"C", "collectNode"}, {"D", "displayNode"}},
        {{"T", "E"}, {"E", "F"}, {"F", "X"}, {"X", "C"}, {"C", "D"}});
    ASSERT_TRUE(run_flow(flow, "T").ok());
    fenmarlo::Run run = stored_run();
    auto events = app->events();

    // Single values are those not sent by the forNode.
    std::vector<std::size_t> single_indexes;
    // Values from F are the forNode's items, which send no event; every other value sent one.
    for (std::size_t i = 0; i < run.edge_values.size(); ++i) {
        if (run.edge_values[i].source_node != "F")
            single_indexes.push_back(i);
    }
    ASSERT_EQ(events.size(), single_indexes.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
        fenmarlo::Run so_far = run;
        // Event k must equal the run cut after its own value, with any forNode values recorded
        // before it: the first event holds only T-E, the second T-E and E-F.
        so_far.edge_values.resize(single_indexes[k] + 1);
        EXPECT_EQ(events[k].name, "run-state-changed");
        // The events share the run id as key, unlike run-failed, whose empty key keeps it from
        // being replaced.
        EXPECT_EQ(events[k].coalesce_key, "r1");
        EXPECT_EQ(events[k].payload, so_far.to_json_text()) << "event " << k;
    }
}

TEST_F(FlowExecutorTest, EndStepKeepsWhatCommandsChangedDuringTheRun)
{
    // At the first event the run is "running": another flow changes, a new run
    // appears and the running run is deleted, as commands would do.
    FlowStore document = document_with(make_flow({{"T", "manualTriggerNode"}, {"D", "displayNode"}}, {{"T", "D"}}));
    document.flows.emplace("f2", make_flow({}, {}));
    app->put_document(document);
    // Called for each recorded event; this flow records only T-D, so the changes land once,
    // mid-run.
    app->on_event = [&](const RecordedEvent&) {
        FlowStore changed = app->document();
        changed.flows.at("f2").name = "renamed meanwhile";
        changed.runs.erase("r1");
        changed.runs.emplace("r2", make_run("r2", "f2"));
        app->put_document(changed);
    };
    ASSERT_TRUE(run_to_end(app, "f1", "r1", "T").ok());

    FlowStore after = app->document();
    EXPECT_EQ(after.flows.at("f2").name, "renamed meanwhile");
    EXPECT_TRUE(after.runs.contains("r2"));
    // The end step writes the run back into the changed document, so the deleted "r1" reappears
    // with the value from this run.
    ASSERT_TRUE(after.runs.contains("r1")) << "the deleted run is stored again";
    EXPECT_EQ(after.runs.at("r1").edge_values.size(), 1u);
}

TEST_F(FlowExecutorTest, FlowChangedDuringTheRunDoesNotAffectIt)
{
    app->put_document(document_with(make_flow({{"T", "manualTriggerNode"}, {"D", "displayNode"}}, {{"T", "D"}})));
    app->on_event = [&](const RecordedEvent&) {
        FlowStore changed = app->document();
        // Replaces f1 with a flow without edges while the run is in progress.
        changed.flows.at("f1") = make_flow({{"T", "manualTriggerNode"}}, {});
        app->put_document(changed);
    };
    ASSERT_TRUE(run_to_end(app, "f1", "r1", "T").ok());
    // D still runs, so the executor keeps following the flow as it was when the run started.
    EXPECT_EQ(count_lines("Processing node: D"), 1);
    FlowStore after = app->document();
    EXPECT_TRUE(after.flows.at("f1").edges.empty()) << "the end step writes only the run";
}

TEST_F(FlowExecutorTest, RunWithValuesAlreadyKeepsThemAndCountsFromZero)
{
    FlowStore document = document_with(make_flow({{"T", "manualTriggerNode"}, {"D", "displayNode"}}, {{"T", "D"}}));
    // A value left from an earlier execution, with sequence 0 of its own.
    EdgeValue earlier{.edge_id = "old",
        .value = 7,
        .timestamp = "2024-01-01T00:00:00+00:00",
        .sequence = 0,
        .source_node = "a",
        .source_handle = "output",
        .target_node = "b",
        .target_handle = "input"};
    document.runs.at("r1").edge_values.push_back(earlier);
    app->put_document(document);
    ASSERT_TRUE(run_to_end(app, "f1", "r1", "T").ok());
    fenmarlo::Run run = stored_run();
    ASSERT_EQ(run.edge_values.size(), 2u);
    // The earlier value is kept unchanged and in front.
    EXPECT_EQ(run.edge_values[0], earlier);
    // New values count from 0 again rather than continuing after the kept one.
    EXPECT_EQ(run.edge_values[1].sequence, 0u);
    ASSERT_EQ(app->events().size(), 1u);
    // The event's payload is the whole run, including the kept earlier value.
    EXPECT_EQ(app->events()[0].payload, run.to_json_text());
}

TEST_F(FlowExecutorTest, IfNodeFollowsOnlyTheEdgesOfItsOutcomeAndSendsNull)
{
    struct Case {
        const char* expression;
        std::vector<std::string> reached; // target nodes that got a value from I
    };
    // A non-empty string is true and 0 is false; the "output" handle is followed whatever the
    // outcome.
    const Case cases[] = {
        {"'text'", {"Yes", "Other"}}, {"0", {"No", "Other"}},
        {"undefinedFunction()", {"No", "Other"}}, // the error object counts as false
    };
    for (const auto& c : cases) {
        auto case_app = std::make_shared<TestApp>();
        CapturedLines case_lines;
        auto flow = make_flow({{"I", "ifNode", {{"expression", c.expression}, {"inputs", JsonValue::array()}}},
                                  {"Yes", "displayNode"}, {"No", "displayNode"}, {"Other", "displayNode"}},
            {{"I", "Yes", "input", "output_true"}, {"I", "No", "input", "output_false"},
                {"I", "Other", "input", "output"}});
        case_app->put_document(document_with(flow));
        ASSERT_TRUE(run_to_end(case_app, "f1", "r1", "I").ok()) << c.expression;
        fenmarlo::Run run = case_app->document().runs.at("r1");
        std::vector<std::string> reached;
        for (const auto& value : run.edge_values) {
            reached.push_back(value.target_node);
            EXPECT_EQ(value.value, nullptr) << "the condition itself is never sent";
        }
        EXPECT_EQ(reached, c.reached) << c.expression;
        // Exactly one edge, the one for the other outcome, is skipped with this line.
        EXPECT_EQ(
            std::count(case_lines.out().begin(), case_lines.out().end(), "Skipping edge due to condition result"), 1)
            << c.expression;
        EXPECT_EQ(case_app->events().size(), reached.size());
    }
}

TEST_F(FlowExecutorTest, ScriptNodeFailureEndsTheRun)
{
    // The script node has inputs but no expression; the run fails when the node executes, as start
    // node, before any value is recorded.
    auto flow = make_flow({{"E", "evalNode", json(R"({"inputs":[]})")}}, {});
    auto result = run_flow(flow, "E");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Missing expression in node data");
}
