// The tool node inside a run: its output travels over its edges like any other,
// and while it waits for its server the run is suspended on its own thread, so
// commands and other runs go on.

#include "engine_fixture.h"
#include "commands/run_commands.h"
#include "temp_dir.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

Server server_running(std::string command, std::vector<std::string> args)
{
    return Server{.name = "test", .command = std::move(command), .args = std::move(args), .env = {}, .tools = {}};
}

// T -> tool node "echo" with the text "hi" -> display D.
FlowStore echo_document(Server server)
{
    JsonValue data = JsonValue::parse(R"({"serverId":"s1","toolName":"echo",
        "inputs":[{"name":"text","type":"json_literal","literalValue":"\"hi\""}]})");
    FlowStore document = document_with(
        make_flow({{"T", "manualTriggerNode"}, {"Tool", "mcpServerToolUseNode", data}, {"D", "displayNode"}},
            {{"T", "Tool"}, {"Tool", "D"}}));
    document.servers.emplace("s1", std::move(server));
    document.flows.emplace("quick", make_flow({{"Q", "manualTriggerNode"}, {"QD", "displayNode"}}, {{"Q", "QD"}}));
    return document;
}

} // namespace

TEST(EngineToolNode, ContentOfTheReplyTravelsOn)
{
    auto app = std::make_shared<TestApp>();
    CapturedLines lines;
    app->put_document(echo_document(server_running(FENMARLO_TEST_TOOL_SERVER, {})));
    auto result = run_to_end(app, "f1", "r1", "T");
    ASSERT_TRUE(result.ok()) << result.error();
    auto run = app->document().runs.at("r1");
    ASSERT_EQ(run.edge_values.size(), 2u);
    EXPECT_EQ(json_compact_text(run.edge_values[1].value), R"([{"text":"hi","type":"text"}])");
}

TEST(EngineToolNode, ToolFailureEndsTheRun)
{
    auto app = std::make_shared<TestApp>();
    CapturedLines lines;
    app->put_document(echo_document(server_running(FENMARLO_TEST_TOOL_SERVER, {"--error"})));
    auto result = run_to_end(app, "f1", "r1", "T");
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("Request failed: ")) << result.error();
    // The value that reached the tool node is kept with the failure.
    auto run = app->document().runs.at("r1");
    EXPECT_EQ(run.edge_values.size(), 1u);
    EXPECT_EQ(run.error, result.error());
}

TEST(EngineToolNode, ARunWaitingForItsServerHoldsUpNothingElse)
{
    // The server answers only once the test creates `go`; until then the run is
    // suspended in the tool node.
    TempDir dir;
    auto started = dir / "started";
    auto go = dir / "go";
    auto app = std::make_shared<TestApp>();
    CapturedLines lines;
    app->put_document(echo_document(
        server_running(FENMARLO_TEST_TOOL_SERVER, {"--pid-file", started.string(), "--wait-for", go.string()})));
    // Also when a check below fails: the app waits for its runs when it goes.
    struct Release {
        std::filesystem::path file;
        ~Release() { write_file(file, ""); }
    } release{go};

    auto waiting = create_run_from_node("T", app);
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(started); }));

    auto quick = create_run_from_node("Q", app);
    ASSERT_TRUE(quick.ok());
    EXPECT_TRUE(wait_for([&] {
        auto run = answered_run(get_run(quick.value(), app));
        return run.ok() && run->edge_values.size() == 1;
    })) << "another run did not finish while one waited for its tool server";
    auto latest = answered_run(get_latest_run("quick", app));
    ASSERT_TRUE(latest.ok());
    EXPECT_EQ(latest->id, quick.value());
    EXPECT_TRUE(answered_run(get_run(waiting.value(), app))->edge_values.empty())
        << "the waiting run cannot have ended yet";

    write_file(go, "");
    app->runtime().wait_idle();
    auto done = answered_run(get_run(waiting.value(), app));
    ASSERT_TRUE(done.ok());
    ASSERT_EQ(done->edge_values.size(), 2u);
    EXPECT_EQ(json_compact_text(done->edge_values[1].value), R"([{"text":"hi","type":"text"}])");
}
