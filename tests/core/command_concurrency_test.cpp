#include "headless_fixture.h"
#include "store/flow_store_document.h"
#include "store/records.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

class CommandConcurrency : public HeadlessFixture {};

JsonValue flow_with_nodes(const std::string& name, int node_count)
{
    JsonValue nodes = JsonValue::array();
    for (int i = 0; i < node_count; ++i)
        nodes.push_back({{"id", "n" + std::to_string(i)}, {"position", {{"x", i}, {"y", 0}}}, {"type", "evalNode"},
            {"data", nullptr}});
    return {{"name", name}, {"nodes", nodes}, {"edges", JsonValue::array()}};
}

// Holds the first step that is about to set its document until another step
// meets it: one that has to wait for the lock the held step holds, or, when the
// steps do not exclude each other, one that is inside a step of its own. Either
// way the held step sets its document after another step has read the one it
// would overwrite.
class HoldFirstStep : public DocumentStepObserver {
public:
    HoldFirstStep() { set_document_step_observer(this); }
    ~HoldFirstStep() override { set_document_step_observer(nullptr); }

    void waiting_for_lock() override { met(); }

    void setting() override
    {
        std::unique_lock lock(m_mutex);
        if (m_holding || m_met) {
            lock.unlock();
            met();
            return;
        }
        m_holding = true;
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_met; }))
            m_gave_up = true;
    }

    // True once the first step is held; false after a generous wait.
    bool wait_until_holding()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_holding; });
    }

    bool gave_up()
    {
        std::lock_guard lock(m_mutex);
        return m_gave_up;
    }

private:
    void met()
    {
        std::lock_guard lock(m_mutex);
        m_met = true;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_met = false;
    bool m_gave_up = false;
};

} // namespace

// Changing commands on different records, all in flight at once on eight
// workers: every change is in the final document. The first change is held
// inside its step until another step meets it there.
TEST_F(CommandConcurrency, NoChangeIsLost)
{
    make_default_document();
    // Some bulk, so that each document step takes a while and steps overlap.
    for (int i = 0; i < 50; ++i)
        call_ok(app, "update_flow",
            JsonValue{{"flowId", "bulk" + std::to_string(i)}, {"flow", flow_with_nodes("bulk", 20)}});
    call_ok(app, "update_server",
        JsonValue{{"serverId", "doomed"},
            {"server", {{"name", "d"}, {"command", ""}, {"args", JsonValue::array()}, {"env", JsonValue::object()}}}});

    HoldFirstStep hold;
    auto held = send_call(app, "update_flow", JsonValue{{"flowId", "held"}, {"flow", flow_with_nodes("held", 1)}});
    ASSERT_TRUE(hold.wait_until_holding());

    constexpr int per_kind = 40;
    std::vector<std::future<Result<std::string>>> created_flows, created_servers, others;
    for (int i = 0; i < per_kind; ++i) {
        std::string n = std::to_string(i);
        created_flows.push_back(send_call(app, "create_flow", JsonValue{{"name", "created " + n}}));
        others.push_back(send_call(
            app, "update_flow", JsonValue{{"flowId", "updated" + n}, {"flow", flow_with_nodes("updated " + n, 3)}}));
        created_servers.push_back(send_call(app, "create_server", JsonValue{{"name", "server " + n}}));
        others.push_back(send_call(app, "update_server",
            JsonValue{{"serverId", "srv" + n},
                {"server", {{"name", "srv " + n}, {"command", "c"}, {"args", {n}}, {"env", JsonValue::object()}}}}));
        others.push_back(send_call(app, "delete_flow", JsonValue{{"flowId", "bulk" + n}}));
        others.push_back(send_call(app, "get_flow_store"));
    }
    others.push_back(send_call(app, "delete_server", JsonValue{{"serverId", "doomed"}}));

    std::set<std::string> flow_ids, server_ids;
    for (auto& future : created_flows)
        flow_ids.insert(json_parse_text(wait_answer(future).value()).value().get<std::string>());
    for (auto& future : created_servers)
        server_ids.insert(json_parse_text(wait_answer(future).value()).value().get<std::string>());
    for (auto& future : others)
        EXPECT_TRUE(wait_answer(future).ok());
    EXPECT_TRUE(wait_answer(held).ok());
    EXPECT_FALSE(hold.gave_up()) << "no other step met the held one";
    EXPECT_EQ(flow_ids.size(), std::size_t(per_kind));
    EXPECT_EQ(server_ids.size(), std::size_t(per_kind));

    FlowStore stored = FlowStore::from_json_value(*document()).value();
    for (const auto& id : flow_ids)
        EXPECT_TRUE(stored.flows.contains(id)) << id;
    for (const auto& id : server_ids)
        EXPECT_TRUE(stored.servers.contains(id)) << id;
    for (int i = 0; i < per_kind; ++i) {
        std::string n = std::to_string(i);
        ASSERT_TRUE(stored.flows.contains("updated" + n));
        EXPECT_EQ(stored.flows.at("updated" + n).name, "updated " + n);
        EXPECT_EQ(stored.servers.at("srv" + n).args, std::vector<std::string>{n});
        EXPECT_FALSE(stored.flows.contains("bulk" + n));
    }
    EXPECT_FALSE(stored.servers.contains("doomed"));
    ASSERT_TRUE(stored.flows.contains("held"));
    EXPECT_EQ(stored.flows.at("held").name, "held");
    // 50 bulk - 40 deleted + 40 created + 40 updated + the held one.
    EXPECT_EQ(stored.flows.size(), 11u + 2 * per_kind);
    EXPECT_EQ(stored.servers.size(), 2u * per_kind);
}
