/*
 * Tests the server commands through the headless fixture, comparing each reply's JSON text
 * exactly. Each test first fills the document with make_default_document or set_document. It then
 * calls create_server, get_server, update_server or delete_server with call_ok or call_error, and
 * checks both the reply and the stored document that document() returns. The helpers build
 * argument objects. The constants hold reply text in its member order: name, command, args, env,
 * tools.
 */
#include "headless_fixture.h"
#include "store/records.h"

#include <gtest/gtest.h>

using namespace fenmarlo;
using namespace fenmarlo::testing;

namespace {

class ServerCommands : public HeadlessFixture {};

JsonValue parse(std::string_view text)
{
    // The result's value() is taken unchecked, so this helper is only for texts known to parse.
    return json_parse_text(text).value();
}

JsonValue id_args(const char* key, const std::string& id)
{
    return {{key, id}};
}

JsonValue update_args(const std::string& id, const std::string& server)
{
    // The server member is parsed from text, so cases can write it as JSON in any form, even an
    // array.
    return {{"serverId", id}, {"server", parse(server)}};
}

// One tool in the reply's compact form, with description between name and inputSchema; used both
// for the stored list and the expected answer.
const char* const listed_tool = R"({"name":"search","description":"finds","inputSchema":{"type":"object"}})";
const char* const form_fields = R"("name": "edited", "command": "node", "args": ["a.js"], "env": {"KEY": "v"})";
// The reply for a server updated with form_fields, up to the tools member; each case appends its
// tools text and the closing brace.
const char* const edited_prefix = R"({"name":"edited","command":"node","args":["a.js"],"env":{"KEY":"v"},"tools":)";

} // namespace

TEST_F(ServerCommands, CreatedServerHasOnlyItsName)
{
    make_default_document();
    // Creating "srv" twice and the empty name once gives three distinct ids, so three servers
    // remain at the end. Each reply holds the given name with an empty command, args and env and
    // null tools.
    for (const char* name : {"srv", "", "srv"}) {
        std::string id = parse(call_ok(app, "create_server", JsonValue{{"name", name}})).get<std::string>();
        EXPECT_EQ(call_ok(app, "get_server", id_args("serverId", id)),
            std::string(R"({"name":")") + name + R"(","command":"","args":[],"env":{},"tools":null})");
    }
    EXPECT_EQ(document()->at("servers").size(), 3u);
}

TEST_F(ServerCommands, GetServerFindsOnlyServers)
{
    make_default_document();
    // A flow id exists in the document but under flows, so get_server must not find it; the empty
    // id and an unknown id fail with the same text.
    std::string flow_id = parse(call_ok(app, "create_flow", JsonValue{{"name", "f"}})).get<std::string>();
    for (const std::string& id : {flow_id, std::string(), std::string("unknown")})
        EXPECT_EQ(call_error(app, "get_server", id_args("serverId", id)), "Server not found") << id;
}

// What update_server stores as tools, by what the server had and what the
// argument carries.
TEST_F(ServerCommands, UpdateServerKeepsListedToolsUnlessGivenAList)
{
    struct Case {
        const char* name;
        const char* stored_tools; // nullptr: no such server
        const char* argument_tools; // nullptr: member absent
        const char* answered_tools;
    };
    const std::string listed = std::string("[") + listed_tool + "]";
    // An absent or null tools argument keeps whatever was stored, and any array, even an empty
    // one, replaces it. A replacing tool answers a missing description as null and drops the
    // unknown "extra" member.
    const Case cases[] = {
        {"absent keeps the list", listed.c_str(), nullptr, listed.c_str()},
        {"null keeps the list", listed.c_str(), "null", listed.c_str()},
        {"empty list replaces", listed.c_str(), "[]", "[]"},
        {"a list replaces", listed.c_str(), R"([{"name": "other", "inputSchema": null, "extra": 1}])",
            R"([{"name":"other","description":null,"inputSchema":null}])"},
        {"never listed stays none", "null", nullptr, "null"},
        {"never listed, null", "null", "null", "null"},
        {"new id without tools", nullptr, nullptr, "null"},
        {"new id with tools", nullptr, "[]", "[]"},
    };
    for (const auto& c : cases) {
        JsonValue servers = JsonValue::object();
        // When stored_tools is null, servers stays empty, so update_server meets an unknown id "s"
        // and creates it.
        if (c.stored_tools)
            servers["s"] =
                parse(std::string(R"({"name": "old", "command": "old", "args": ["x"], "env": {"A": "b"}, "tools": )") +
                    c.stored_tools + "}");
        set_document({{"app_version", "0.0.5"}, {"flows", JsonValue::object()}, {"servers", servers},
            {"runs", JsonValue::object()}});
        std::string server = std::string("{") + form_fields;
        if (c.argument_tools)
            server += std::string(R"(, "tools": )") + c.argument_tools;
        server += "}";
        // update_server answers "null" both when it updates and when it creates. Name, command,
        // args and env in the reply come from form_fields, replacing the old values in every case.
        EXPECT_EQ(call_ok(app, "update_server", update_args("s", server)), "null") << c.name;
        EXPECT_EQ(
            call_ok(app, "get_server", id_args("serverId", "s")), edited_prefix + std::string(c.answered_tools) + "}")
            << c.name;
    }
}

TEST_F(ServerCommands, UpdateServerStoresFieldsUnvalidated)
{
    make_default_document();
    // The server argument is an array rather than an object; its five items become name, command,
    // args, env and tools in that order, and the id did not exist before.
    EXPECT_EQ(call_ok(app, "update_server", update_args("any id", R"(["n", "", [], {}, null])")), "null");
    EXPECT_EQ(call_ok(app, "get_server", id_args("serverId", "any id")),
        R"({"name":"n","command":"","args":[],"env":{},"tools":null})");
}

TEST_F(ServerCommands, DeleteServerWritesAlsoWhenNothingWasThereAndLeavesFlows)
{
    JsonValue stored = parse(R"({
        "app_version": "0.0.5",
        "flows": {"f": {"name": "f", "nodes": [{"id": "n", "position": {"x": 0, "y": 0}, "type": "mcpServerToolUseNode",
                                                "data": {"serverId": "s", "toolName": "t", "inputs": []}}], "edges": []}},
        "servers": {"s": {"name": "srv", "command": "c", "args": [], "env": {}}},
        "runs": {},
        "not_a_record_field": 1
    })");
    set_document(stored);
    EXPECT_EQ(call_ok(app, "delete_server", id_args("serverId", "unknown")), "null");
    // Even an unknown id makes delete_server write the document, which drops the member the
    // records do not define; the one server stays.
    EXPECT_FALSE(document()->contains("not_a_record_field")) << "the document was not written";
    EXPECT_EQ(document()->at("servers").size(), 1u);

    EXPECT_EQ(call_ok(app, "delete_server", id_args("serverId", "s")), "null");
    EXPECT_EQ(call_error(app, "get_server", id_args("serverId", "s")), "Server not found");
    // The flow whose node refers to server "s" is unchanged after that server is deleted.
    EXPECT_EQ(document()->at("flows"), stored.at("flows"));
}
