/*
 * Tests the run commands on a TestApp that holds the flow store document: starting a run from a
 * node id, reading one run or the latest run of a flow, and deleting a run. EventGate blocks the
 * first event of an execution so a test can read or delete the stored run while that execution is
 * still going; wait_idle then waits for the runtime before the final checks. The fixture stores
 * two flows that complete with one edge value each and "broken", whose only edge points at a node
 * that is not there. Output is checked through the captured out and err lines.
 */
#include "commands/run_commands.h"

#include "engine_fixture.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

// Holds an execution inside its first event until released, so a test can act
// while the run is certainly still going.
class EventGate {
public:
    // The future is taken and shared here because a promise hands out its future only once.
    explicit EventGate(TestApp& app) : m_released(m_release.get_future().share())
    {
        app.on_event = [this](const RecordedEvent&) {
            // exchange returns the old flag, so only the first event seen by this gate waits;
            // every later event, of this run or another, passes straight through.
            if (m_entered.exchange(true))
                return;
            // Blocks the execution that raised the event until release sets the promise.
            m_released.wait();
        };
    }
    // Releasing on destruction means a test that stops early does not leave its execution blocked.
    ~EventGate() { release(); }

    bool wait_entered()
    {
        // True once some execution has reached the gate, so the test knows a run is held mid-way.
        return wait_for([&] { return m_entered.load(); });
    }
    void release()
    {
        // m_done lets release run any number of times, since a second set_value on the promise
        // would throw std::future_error.
        if (!m_done.exchange(true))
            m_release.set_value();
    }

private:
    std::promise<void> m_release;
    std::shared_future<void> m_released;
    std::atomic<bool> m_entered = false;
    std::atomic<bool> m_done = false;
};

class RunCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FlowStore document = FlowStore::make_default();
        document.flows.emplace("f1", make_flow({{"T", "manualTriggerNode"}, {"D", "displayNode"}}, {{"T", "D"}}));
        document.flows.emplace("f2", make_flow({{"U", "manualTriggerNode"}, {"G", "displayNode"}}, {{"U", "G"}}));
        // Running from "B" fails with "Target node not found" because "Ghost" is no node of the
        // flow.
        document.flows.emplace("broken", make_flow({{"B", "manualTriggerNode"}}, {{"B", "Ghost"}}));
        app->put_document(document);
    }

    void wait_idle() { app->runtime().wait_idle(); }

    std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
    CapturedLines lines;
};

// Seeds a run with no values and no error, so only its created_at text decides the latest-run
// tests.
fenmarlo::Run run_at(const std::string& id, const std::string& flow_id, const std::string& created_at)
{
    return fenmarlo::Run{.id = id, .flow_id = flow_id, .created_at = created_at, .edge_values = {}, .error = {}};
}

} // namespace

TEST_F(RunCommandsTest, CreateStoresTheRunBeforeItsExecutionAndAnswersAtOnce)
{
    EventGate gate(*app);
    auto created = create_run_from_node("T", app);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(created->size(), 36u);
    ASSERT_TRUE(gate.wait_entered());

    // The execution is held inside its first event: the stored run is still empty.
    auto stored = answered_run(get_run(created.value(), app));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored->id, created.value());
    EXPECT_EQ(stored->flow_id, "f1");
    // The stored time carries a "+00:00" offset, the form the latest-run test compares as text.
    EXPECT_TRUE(stored->created_at.ends_with("+00:00")) << stored->created_at;
    EXPECT_TRUE(stored->edge_values.empty());

    gate.release();
    wait_idle();
    auto completed = answered_run(get_run(created.value(), app));
    ASSERT_TRUE(completed.ok());
    ASSERT_EQ(completed->edge_values.size(), 1u);
    EXPECT_EQ(completed->edge_values[0].edge_id, "T-D");
    EXPECT_EQ(lines.out().back(), "Flow execution completed");
}

TEST_F(RunCommandsTest, AHeldExecutionDelaysNeitherCommandsNorOtherRuns)
{
    EventGate gate(*app);
    auto held = create_run_from_node("T", app);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(gate.wait_entered());

    // The gate lets only the first event wait; this run goes to its end.
    auto other = create_run_from_node("U", app);
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(wait_for([&] {
        auto run = answered_run(get_run(other.value(), app));
        return run.ok() && run->edge_values.size() == 1;
    })) << "the second run did not finish while the first was held";
    EXPECT_TRUE(answered_run(get_latest_run("f2", app)).ok());
    // Only the held run is still counted as running once the other has finished.
    EXPECT_TRUE(wait_for([&] { return app->runtime().running_executions() == 1; }));

    gate.release();
    wait_idle();
    EXPECT_EQ(answered_run(get_run(held.value(), app))->edge_values.size(), 1u);
}

TEST_F(RunCommandsTest, TwoRunsFromOneNodeGetTheirOwnIdsAndExecutions)
{
    auto first = create_run_from_node("T", app);
    auto second = create_run_from_node("T", app);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first.value(), second.value());
    wait_idle();
    EXPECT_EQ(answered_run(get_run(first.value(), app))->edge_values.size(), 1u);
    EXPECT_EQ(answered_run(get_run(second.value(), app))->edge_values.size(), 1u);
}

TEST_F(RunCommandsTest, UnknownNodeStoresAndStartsNothing)
{
    FlowStore before = app->document();
    auto created = create_run_from_node("nowhere", app);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), "Node not found in any flow");
    wait_idle();
    // A failed create leaves the document exactly as it was and prints nothing.
    EXPECT_EQ(app->document(), before);
    EXPECT_TRUE(lines.out().empty());
}

// Deleting a run mid-way does not stop it: the execution writes the run back when it ends, with
// its value and, for "broken", its error.
TEST_F(RunCommandsTest, RunDeletedWhileRunningComesBackAtItsEndFailedOrNot)
{
    struct Case {
        const char* node;
        std::optional<std::string> error;
    };
    const Case cases[] = {{"T", std::nullopt}, {"B", "Target node not found"}};
    for (const auto& c : cases) {
        // Each case builds a new gate, which sets on_event again and so replaces the previous
        // case's hook.
        EventGate gate(*app);
        auto created = create_run_from_node(c.node, app);
        ASSERT_TRUE(created.ok());
        ASSERT_TRUE(gate.wait_entered());
        ASSERT_TRUE(delete_run(created.value(), app).ok());
        EXPECT_EQ(answered_run(get_run(created.value(), app)).error(), "Run not found");
        gate.release();
        wait_idle();
        auto back = answered_run(get_run(created.value(), app));
        ASSERT_TRUE(back.ok()) << c.node;
        EXPECT_EQ(back->edge_values.size(), 1u) << c.node;
        EXPECT_EQ(back->error, c.error) << c.node;
    }
    // Only the "B" case writes to err, once.
    EXPECT_EQ(lines.err(), std::vector<std::string>{"Error executing flow: Target node not found"});
}

TEST_F(RunCommandsTest, GetRunAndDeleteRunOfUnknownIds)
{
    // "f1" names a flow, not a run, so the run lookup finds nothing.
    auto missing = answered_run(get_run("f1", app));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Run not found");

    FlowStore before = app->document();
    // Deleting an unknown id still answers ok and changes nothing.
    EXPECT_TRUE(delete_run("nope", app).ok());
    EXPECT_EQ(app->document(), before);
}

// At the first differing character "." sorts after "+", so "...00.5+00:00" beats "...00+00:00";
// "earlier" loses already at the date.
TEST_F(RunCommandsTest, LatestRunComparesCreatedAtAsText)
{
    FlowStore document = app->document();
    document.runs.emplace("plain", run_at("plain", "f1", "2024-05-01T10:00:00+00:00"));
    // "." after the seconds sorts after "+": the fraction is the later run.
    document.runs.emplace("fraction", run_at("fraction", "f1", "2024-05-01T10:00:00.5+00:00"));
    document.runs.emplace("earlier", run_at("earlier", "f1", "2024-04-30T23:59:59.999+00:00"));
    document.runs.emplace("other flow", run_at("other flow", "f2", "2099-01-01T00:00:00+00:00"));
    // The flow "gone" is not among the flows, yet its run is still found by flow id.
    document.runs.emplace("of deleted flow", run_at("of deleted flow", "gone", "2024-01-01T00:00:00+00:00"));
    app->put_document(document);

    struct Case {
        const char* flow_id;
        std::string answer; // run id, or the error text
    };
    const Case cases[] = {
        {"f1", "fraction"},
        {"f2", "other flow"},
        {"gone", "of deleted flow"},
        {"broken", "No runs found for this flow"},
        {"", "No runs found for this flow"},
    };
    for (const auto& c : cases) {
        auto latest = answered_run(get_latest_run(c.flow_id, app));
        EXPECT_EQ(latest.ok() ? latest->id : latest.error(), c.answer) << c.flow_id;
    }
}

TEST_F(RunCommandsTest, EveryCommandNeedsTheDocument)
{
    // This app never had a document stored, so every command stops before its own work.
    auto blank = std::make_shared<TestApp>();
    struct Case {
        const char* name;
        std::function<std::string()> call;
    };
    const Case cases[] = {
        {"create_run_from_node", [&] { return create_run_from_node("T", blank).error(); }},
        {"get_run", [&] { return answered_run(get_run("r", blank)).error(); }},
        {"get_latest_run", [&] { return answered_run(get_latest_run("f1", blank)).error(); }},
        {"delete_run", [&] { return delete_run("r", blank).error(); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), "Store not found") << c.name;

    // A value that does not read as a FlowStore gives the reader's text.
    blank->store->set("flow-store", JsonValue::array());
    // An empty array does not read as a FlowStore, and the reader's message is passed through
    // unchanged.
    EXPECT_EQ(answered_run(get_run("r", blank)).error(), "invalid length 0, expected struct FlowStore with 4 elements");
}
