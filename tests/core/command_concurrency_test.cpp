#include "headless_fixture.h"
#include "store/records.h"

#include <gtest/gtest.h>

#include <set>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

class CommandConcurrency : public HeadlessFixture {};

JsonValue flow_with_nodes(const std::string& name, int node_count)
{
    JsonValue nodes = JsonValue::array();
    for (int i = 0; i < node_count; ++i)
        nodes.push_back({{"id", "n" + std::to_string(i)}, {"position", {{"x", i}, {"y", 0}}}, {"type", "evalNode"}, {"data", nullptr}});
    return {{"name", name}, {"nodes", nodes}, {"edges", JsonValue::array()}};
}

} // namespace

// Changing commands on different records, all in flight at once on eight
// workers: every change is in the final document.
TEST_F(CommandConcurrency, NoChangeIsLost)
{
    make_default_document();
    // Some bulk, so that each document step takes a while and steps overlap.
    for (int i = 0; i < 50; ++i)
        call_ok(app, "update_flow", JsonValue{{"flowId", "bulk" + std::to_string(i)}, {"flow", flow_with_nodes("bulk", 20)}});
    call_ok(app, "update_server", JsonValue{{"serverId", "doomed"}, {"server", {{"name", "d"}, {"command", ""}, {"args", JsonValue::array()}, {"env", JsonValue::object()}}}});

    constexpr int per_kind = 40;
    std::vector<std::future<Result<std::string>>> created_flows, created_servers, others;
    for (int i = 0; i < per_kind; ++i) {
        std::string n = std::to_string(i);
        created_flows.push_back(send_call(app, "create_flow", JsonValue{{"name", "created " + n}}));
        others.push_back(send_call(app, "update_flow", JsonValue{{"flowId", "updated" + n}, {"flow", flow_with_nodes("updated " + n, 3)}}));
        created_servers.push_back(send_call(app, "create_server", JsonValue{{"name", "server " + n}}));
        others.push_back(send_call(app, "update_server", JsonValue{{"serverId", "srv" + n}, {"server", {{"name", "srv " + n}, {"command", "c"}, {"args", {n}}, {"env", JsonValue::object()}}}}));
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
    // 50 bulk - 40 deleted + 40 created + 40 updated.
    EXPECT_EQ(stored.flows.size(), 10u + 2 * per_kind);
    EXPECT_EQ(stored.servers.size(), 2u * per_kind);
}
