// The reply form, the store form and the diagnostic texts, and round trips
// through both forms.

#include "store/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace fenmarlo;

namespace {

// A parse failure is recorded with the parser's error, and a default JsonValue is returned so the
// test keeps running.
JsonValue parse(std::string_view text)
{
    auto parsed = json_parse_text(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? std::move(parsed).value() : JsonValue();
}

// The description holds quotes to exercise escaping, and the schema's keys are out of byte order
// so the outputs show where sorting happens.
Tool sample_tool()
{
    return Tool{.name = "add",
        .description = "Adds \"two\" numbers",
        .input_schema = parse(R"({"type":"object","properties":{"b":{},"a":{"type":"number"}}})")};
}

// y is negative and fractional, and data nests a list of objects whose keys are out of byte order.
Node sample_node()
{
    return Node{.id = "n1",
        .position = {100, -0.5},
        .type = "evalNode",
        .data = parse(R"({"expression":"a + 1","inputs":[{"type":"take_value","name":"a","literalValue":""}]})")};
}

Edge sample_edge()
{
    return Edge{.id = "e1", .source = "n0", .source_handle = "output", .target = "n1", .target_handle = "input-0"};
}

// The sequence is the largest u64. The value holds a control character, a newline, negative and
// fractional numbers, and nested keys out of order.
EdgeValue sample_edge_value()
{
    return EdgeValue{.edge_id = "e1-2",
        .value = parse(R"({"z":[1,-2,2.5,"\u0001\n"],"a":null,"m":{"y":true,"x":false}})"),
        .timestamp = "2025-01-02T03:04:05.123+00:00",
        .sequence = 18446744073709551615u,
        .source_node = "n0",
        .source_handle = "output",
        .target_node = "n1",
        .target_handle = "input-0"};
}

// A document that uses every kind of field: lists empty and not, tools none,
// empty and listed, texts with escapes and non-ASCII text, numbers of every form.
FlowStore sample_store()
{
    // make_default, as the reply-form test shows, gives app_version "0.0.5" and three empty maps.
    FlowStore store = FlowStore::make_default();
    // The name mixes a quote, a backslash and non-ASCII letters, all of which must survive both
    // forms.
    store.flows["f1"] = Flow{.name = "Main \"flow\" \\ é ✓", .nodes = {sample_node()}, .edges = {sample_edge()}};
    store.flows["f2"] = Flow{.name = "", .nodes = {}, .edges = {}};
    // 1e16 and 1e-6 are where the writer switches to exponent form, as the Coordinates test shows.
    // 5e-324 is the smallest positive double. data holds empty containers and -0.0.
    store.flows["f3"] = Flow{.name = "tiny",
        .nodes = {Node{.id = "x", .position = {1e16, 0.000001}, .type = "displayNode", .data = nullptr},
            Node{.id = "y", .position = {-2.5e20, 5e-324}, .type = "forNode", .data = parse("[[],{},\"\",0,-0.0]")}},
        .edges = {}};
    // The first tool has a description and schema; the second has neither, with its input_schema
    // null.
    store.servers["s1"] = Server{.name = "calc",
        .command = "/usr/bin/calc",
        .args = {"--stdio", "a b"},
        .env = {{"TOKEN_NAME", "x"}, {"EMPTY", ""}},
        .tools = std::vector<Tool>{sample_tool(), Tool{.name = "t2", .description = {}, .input_schema = nullptr}}};
    // s2 and s3 differ only in tools being none or empty, so the round trips must keep the two
    // apart.
    store.servers["s2"] = Server{.name = "none", .command = "c", .args = {}, .env = {}, .tools = std::nullopt};
    store.servers["s3"] = Server{.name = "empty", .command = "c", .args = {}, .env = {}, .tools = std::vector<Tool>{}};
    store.runs["r1"] = Run{.id = "r1",
        .flow_id = "f1",
        .created_at = "2025-01-02T03:04:05+00:00",
        .edge_values = {sample_edge_value(),
            EdgeValue{.edge_id = "e1",
                .value = nullptr,
                .timestamp = "t",
                .sequence = 0,
                .source_node = "",
                .source_handle = "",
                .target_node = "",
                .target_handle = ""}},
        .error = {}};
    store.runs["r2"] = Run{.id = "r2", .flow_id = "gone", .created_at = "t", .edge_values = {}, .error = {}};
    // r3 is the only run with an error set, which exercises the member that only failed runs
    // write.
    store.runs["r3"] = Run{.id = "r3",
        .flow_id = "f1",
        .created_at = "t",
        .edge_values = {sample_edge_value()},
        .error = "Unknown node type: \"x\""};
    return store;
}

// Calls `f` with every record inside the document, at every level.
template <typename F> void each_record(const FlowStore& store, F&& f)
{
    // Visits each flow, then each of its nodes followed by that node's position, then its edges;
    // then servers and their tools; then runs and their edge values. f must accept every record
    // type, so the callers pass a generic lambda.
    for (const auto& [id, flow] : store.flows) {
        f(flow);
        for (const auto& node : flow.nodes) {
            f(node);
            f(node.position);
        }
        for (const auto& edge : flow.edges)
            f(edge);
    }
    for (const auto& [id, server] : store.servers) {
        f(server);
        // value_or returns a vector by value, which the range-for keeps alive for the loop; a
        // server without tools visits none.
        for (const auto& tool : server.tools.value_or(std::vector<Tool>{}))
            f(tool);
    }
    for (const auto& [id, run] : store.runs) {
        f(run);
        for (const auto& edge_value : run.edge_values)
            f(edge_value);
    }
}

// Checks three routes back to an equal record: the reply text parsed, the store value read
// directly, and the store value written as pretty text and parsed again.
template <typename R> void expect_round_trips(const R& record)
{
    // The reply text lists fields in declaration order; reading it back shows that the order the
    // reader meets them in does not matter.
    auto from_reply = R::from_json_value(parse(record.to_json_text()));
    ASSERT_TRUE(from_reply.ok()) << from_reply.error();
    EXPECT_EQ(from_reply.value(), record) << "reply form: " << record.to_json_text();

    auto from_store = R::from_json_value(record.to_json_value());
    ASSERT_TRUE(from_store.ok()) << from_store.error();
    EXPECT_EQ(from_store.value(), record);

    // The store form as it goes to the file and comes back as text.
    auto from_store_text = R::from_json_value(parse(json_pretty_text(record.to_json_value())));
    ASSERT_TRUE(from_store_text.ok()) << from_store_text.error();
    EXPECT_EQ(from_store_text.value(), record);
}

} // namespace

// The reply form writes each record's fields in declaration order, while nested JsonValue objects
// still come out in byte order. Doubles always show a fraction (100.0), and the largest u64 prints
// exactly. An absent description or tools list prints as null, but an absent Run error leaves the
// member out.
TEST(RecordWrite, ReplyFormKeepsDeclarationOrder)
{
    struct Case {
        std::string reply;
        std::string expected;
    };
    const Case cases[] = {
        {Position{100, -0.5}.to_json_text(), R"({"x":100.0,"y":-0.5})"},
        {sample_edge().to_json_text(),
            R"({"id":"e1","source":"n0","source_handle":"output","target":"n1","target_handle":"input-0"})"},
        // Nested JsonValue objects come out in byte order even here.
        {sample_node().to_json_text(),
            R"({"id":"n1","position":{"x":100.0,"y":-0.5},"type":"evalNode","data":{"expression":"a + 1",)"
            R"("inputs":[{"literalValue":"","name":"a","type":"take_value"}]}})"},
        {sample_tool().to_json_text(),
            R"({"name":"add","description":"Adds \"two\" numbers",)"
            R"("inputSchema":{"properties":{"a":{"type":"number"},"b":{}},"type":"object"}})"},
        {Tool{.name = "t", .description = {}, .input_schema = nullptr}.to_json_text(),
            R"({"name":"t","description":null,"inputSchema":null})"},
        {sample_edge_value().to_json_text(),
            R"({"edge_id":"e1-2","value":{"a":null,"m":{"x":false,"y":true},"z":[1,-2,2.5,"\u0001\n"]},)"
            R"("timestamp":"2025-01-02T03:04:05.123+00:00","sequence":18446744073709551615,"source_node":"n0",)"
            R"("source_handle":"output","target_node":"n1","target_handle":"input-0"})"},
        {Flow{.name = "f", .nodes = {}, .edges = {sample_edge()}}.to_json_text(),
            R"({"name":"f","nodes":[],"edges":[{"id":"e1","source":"n0","source_handle":"output","target":"n1",)"
            R"("target_handle":"input-0"}]})"},
        {Server{.name = "s", .command = "c", .args = {"a", "b"}, .env = {{"K", "V"}}, .tools = std::nullopt}
                .to_json_text(),
            R"({"name":"s","command":"c","args":["a","b"],"env":{"K":"V"},"tools":null})"},
        {Server{.name = "s", .command = "c", .args = {}, .env = {}, .tools = std::vector<Tool>{}}.to_json_text(),
            R"({"name":"s","command":"c","args":[],"env":{},"tools":[]})"},
        {fenmarlo::Run{.id = "r", .flow_id = "f", .created_at = "t", .edge_values = {}, .error = {}}.to_json_text(),
            R"({"id":"r","flow_id":"f","created_at":"t","edge_values":[]})"},
        // A failed run: its error after the values; every other run has no member.
        {fenmarlo::Run{.id = "r", .flow_id = "f", .created_at = "t", .edge_values = {}, .error = "a \"b\""}
                .to_json_text(),
            R"({"id":"r","flow_id":"f","created_at":"t","edge_values":[],"error":"a \"b\""})"},
        {FlowStore::make_default().to_json_text(), R"({"app_version":"0.0.5","flows":{},"servers":{},"runs":{}})"},
        {FlowStore{.app_version = "0.0.5",
             .flows = {{"f", Flow{.name = "n", .nodes = {}, .edges = {}}}},
             .servers = {{"s", Server{.name = "s", .command = "c", .args = {}, .env = {}, .tools = {}}}},
             .runs = {{"r",
                 fenmarlo::Run{.id = "r", .flow_id = "f", .created_at = "t", .edge_values = {}, .error = {}}}}}
                .to_json_text(),
            R"({"app_version":"0.0.5","flows":{"f":{"name":"n","nodes":[],"edges":[]}},)"
            R"("servers":{"s":{"name":"s","command":"c","args":[],"env":{},"tools":null}},)"
            R"("runs":{"r":{"id":"r","flow_id":"f","created_at":"t","edge_values":[]}}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.reply, c.expected);
}

// The store form is a JsonValue whose compact text sorts the keys at every level. This covers
// record fields as well as map keys in env and flows; for example, env given b then a prints a
// first. Run's error appears only when it is set.
TEST(RecordWrite, StoreFormHasKeysInByteOrder)
{
    struct Case {
        JsonValue store;
        std::string expected;
    };
    const Case cases[] = {
        {sample_tool().to_json_value(),
            R"({"description":"Adds \"two\" numbers","inputSchema":{"properties":{"a":{"type":"number"},"b":{}},)"
            R"("type":"object"},"name":"add"})"},
        {sample_node().to_json_value(),
            R"({"data":{"expression":"a + 1","inputs":[{"literalValue":"","name":"a","type":"take_value"}]},)"
            R"("id":"n1","position":{"x":100.0,"y":-0.5},"type":"evalNode"})"},
        {sample_edge_value().to_json_value(),
            R"({"edge_id":"e1-2","sequence":18446744073709551615,"source_handle":"output","source_node":"n0",)"
            R"("target_handle":"input-0","target_node":"n1","timestamp":"2025-01-02T03:04:05.123+00:00",)"
            R"("value":{"a":null,"m":{"x":false,"y":true},"z":[1,-2,2.5,"\u0001\n"]}})"},
        {Server{.name = "s", .command = "c", .args = {"a"}, .env = {{"b", "2"}, {"a", "1"}}, .tools = std::nullopt}
                .to_json_value(),
            R"({"args":["a"],"command":"c","env":{"a":"1","b":"2"},"name":"s","tools":null})"},
        {Server{.name = "s", .command = "c", .args = {}, .env = {}, .tools = std::vector<Tool>{}}.to_json_value(),
            R"({"args":[],"command":"c","env":{},"name":"s","tools":[]})"},
        {Flow{.name = "f", .nodes = {}, .edges = {}}.to_json_value(), R"({"edges":[],"name":"f","nodes":[]})"},
        {fenmarlo::Run{.id = "r", .flow_id = "f", .created_at = "t", .edge_values = {}, .error = {}}.to_json_value(),
            R"({"created_at":"t","edge_values":[],"flow_id":"f","id":"r"})"},
        {fenmarlo::Run{.id = "r", .flow_id = "f", .created_at = "t", .edge_values = {}, .error = "e"}.to_json_value(),
            R"({"created_at":"t","edge_values":[],"error":"e","flow_id":"f","id":"r"})"},
        {FlowStore{.app_version = "0.0.5",
             .flows = {{"b", Flow{.name = "n", .nodes = {}, .edges = {}}},
                 {"a", Flow{.name = "m", .nodes = {}, .edges = {}}}},
             .servers = {},
             .runs = {}}
                .to_json_value(),
            R"({"app_version":"0.0.5","flows":{"a":{"edges":[],"name":"m","nodes":[]},)"
            R"("b":{"edges":[],"name":"n","nodes":[]}},"runs":{},"servers":{}})"},
    };
    // json_compact_text writes the store form's members in byte order of their keys, as the
    // expected texts show.
    for (const auto& c : cases)
        EXPECT_EQ(json_compact_text(c.store), c.expected);
}

// Whole numbers gain ".0", 1e16 and 1e-6 switch to exponent form while 0.00001 stays plain, and
// NaN and infinity become null in both forms.
TEST(RecordWrite, Coordinates)
{
    struct Case {
        double x;
        const char* text;
    };
    const Case cases[] = {
        {100, "100.0"},
        {0.1, "0.1"},
        {1e16, "1e16"},
        {0.000001, "1e-6"},
        {0.00001, "0.00001"},
        {-3, "-3.0"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        Position position{c.x, 0};
        EXPECT_EQ(position.to_json_text(), std::string(R"({"x":)") + c.text + R"(,"y":0.0})");
        // For a lone Position both forms print the same text, since x comes before y in both
        // declaration order and byte order.
        EXPECT_EQ(json_compact_text(position.to_json_value()), std::string(R"({"x":)") + c.text + R"(,"y":0.0})");
    }
    // The store form holds null itself, not a number the writer turns into null.
    EXPECT_TRUE((Position{std::nan(""), 1}.to_json_value()["x"].is_null()));

    // A coordinate sent as an integer is held as a float.
    auto read = Position::from_json_value(parse(R"({"x":100,"y":-7})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->to_json_text(), R"({"x":100.0,"y":-7.0})");
    // Integers beyond 2^53 take the nearest float.
    read = Position::from_json_value(parse("[9007199254740993,18446744073709551615]"));
    ASSERT_TRUE(read.ok()) << read.error();
    // 2^53 + 1 has no exact double, so it reads as 2^53. The largest u64 rounds up to 2^64.
    EXPECT_EQ(read->x, 9007199254740992.0);
    EXPECT_EQ(read->y, 18446744073709551616.0);
}

// A non-finite coordinate is written as null in both forms, and null fails the f64 field when
// read, so such a node does not survive a round trip.
TEST(RecordWrite, NotFiniteCoordinateDoesNotReadBack)
{
    Node node{.id = "n", .position = {std::numeric_limits<double>::infinity(), 1}, .type = "t", .data = nullptr};
    EXPECT_EQ(Node::from_json_value(parse(node.to_json_text())).error(), "invalid type: null, expected f64");
    EXPECT_EQ(Node::from_json_value(node.to_json_value()).error(), "invalid type: null, expected f64");
}

// Canvas members are dropped when the node is read, so writing it again gives only the four node
// fields, with data's members in byte order.
TEST(RecordWrite, PageNodeLosesCanvasMembers)
{
    auto read = Node::from_json_value(parse(R"({"id":"a","type":"evalNode","position":{"x":20,"y":40},
        "data":{"type":"object","expression":"1"},"measured":{"width":100,"height":50},"selected":true,
        "dragHandle":".drag-handle__custom"})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->to_json_text(),
        R"({"id":"a","position":{"x":20.0,"y":40.0},"type":"evalNode","data":{"expression":"1","type":"object"}})");
}

// inputSchema keeps its members but loses their order: both forms print them sorted. The absent
// description is written as null.
TEST(RecordWrite, InputSchemaMembersComeBackSorted)
{
    auto read = Tool::from_json_value(parse(R"({"name":"t","inputSchema":{"type":"object","properties":{}}})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(
        read->to_json_text(), R"({"name":"t","description":null,"inputSchema":{"properties":{},"type":"object"}})");
    EXPECT_EQ(json_compact_text(read->to_json_value()),
        R"({"description":null,"inputSchema":{"properties":{},"type":"object"},"name":"t"})");
}

TEST(RecordWrite, StoreFormHoldsWhatReplyFormWrites)
{
    // Apart from member order: parsing the reply gives the same value as the store form.
    const FlowStore store = sample_store();
    // Holds for the whole sample, including the non-ASCII names, the largest u64 sequence and the
    // smallest positive coordinate.
    EXPECT_EQ(parse(store.to_json_text()), store.to_json_value());
}

TEST(RecordWrite, RoundTrips)
{
    // The whole store goes first, then every record in it on its own through each_record.
    const FlowStore store = sample_store();
    expect_round_trips(store);
    each_record(store, [](const auto& record) { expect_round_trips(record); });
    // tools none and tools empty stay apart through both forms.
    auto none = Server::from_json_value(store.servers.at("s2").to_json_value());
    auto empty = Server::from_json_value(parse(store.servers.at("s3").to_json_text()));
    ASSERT_TRUE(none.ok() && empty.ok());
    EXPECT_FALSE(none->tools.has_value());
    EXPECT_TRUE(empty->tools.has_value());
}

// The store text is what the store file holds for the store form at that depth;
// a document's records keep it and a save copies it.
TEST(RecordWrite, StoreTextIsThePrettyStoreFormAtItsDepth)
{
    // append_store_text must equal json_append_pretty of the store form at depths 0 through 4,
    // appended after existing content without disturbing it.
    each_record(sample_store(), [](const auto& record) {
        for (std::size_t depth = 0; depth < 5; ++depth) {
            std::string expected;
            json_append_pretty(expected, record.to_json_value(), depth);
            std::string written = "prefix ";
            record.append_store_text(written, depth);
            EXPECT_EQ(written, "prefix " + expected) << record.to_json_text();
        }
    });
    std::string text;
    // At depth 1 members are indented four spaces and the closing brace two, so each level adds
    // two spaces. The opening brace gets no indent because it follows existing text.
    Position{1, -2.5}.append_store_text(text, 1);
    EXPECT_EQ(text, "{\n    \"x\": 1.0,\n    \"y\": -2.5\n  }");
    // A coordinate that is not finite is null in the store form and in its text.
    text.clear();
    // At depth 0 members are indented two spaces and the closing brace starts its line.
    Position{std::nan(""), std::numeric_limits<double>::infinity()}.append_store_text(text, 0);
    EXPECT_EQ(text, "{\n  \"x\": null,\n  \"y\": null\n}");
}

// append_json_text adds to the end of the buffer without clearing it, and consecutive calls place
// records back to back with no separator.
TEST(RecordWrite, AppendsToTheGivenBuffer)
{
    std::string out = "prefix:";
    Position{1, 2}.append_json_text(out);
    sample_edge().append_json_text(out);
    EXPECT_EQ(out,
        R"(prefix:{"x":1.0,"y":2.0}{"id":"e1","source":"n0","source_handle":"output","target":"n1",)"
        R"("target_handle":"input-0"})");
}

// The diagnostic text uses a debug style: strings are quoted with their escapes, optionals print
// as None or Some(...), and JsonValue variants are named Object, String, Number, Bool, Null and
// Array. Object keys are sorted, and an integer prints as Number(1) with no fraction.
TEST(RecordDiagnostic, ServerAndTool)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {Tool{.name = "t", .description = {}, .input_schema = nullptr}.diagnostic_text(),
            R"(Tool { name: "t", description: None, input_schema: Null })"},
        {sample_tool().diagnostic_text(),
            R"(Tool { name: "add", description: Some("Adds \"two\" numbers"), input_schema: Object {"properties": )"
            R"(Object {"a": Object {"type": String("number")}, "b": Object {}}, "type": String("object")} })"},
        {Server{.name = "s", .command = "c", .args = {}, .env = {}, .tools = std::nullopt}.diagnostic_text(),
            R"(Server { name: "s", command: "c", args: [], env: {}, tools: None })"},
        {Server{.name = "s\t1",
             .command = "/bin/x",
             .args = {"-a", "b\"c"},
             .env = {{"K", "v\n"}},
             .tools = std::vector<Tool>{}}
                .diagnostic_text(),
            R"(Server { name: "s\t1", command: "/bin/x", args: ["-a", "b\"c"], env: {"K": "v\n"}, tools: Some([]) })"},
        {Server{.name = "s",
             .command = "c",
             .args = {"x"},
             .env = {},
             .tools = std::vector<Tool>{Tool{.name = "a", .description = "d", .input_schema = parse("[1,2.5]")},
                 Tool{.name = "b", .description = {}, .input_schema = parse("true")}}}
                .diagnostic_text(),
            R"(Server { name: "s", command: "c", args: ["x"], env: {}, tools: Some([Tool { name: "a", )"
            R"(description: Some("d"), input_schema: Array [Number(1), Number(2.5)] }, Tool { name: "b", )"
            R"(description: None, input_schema: Bool(true) }]) })"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

// env is printed in the order the map yields its entries, which the test does not fix, so either
// order of the two entries passes.
TEST(RecordDiagnostic, EnvWithSeveralEntries)
{
    // Map order is not promised; each entry is there once, joined by ", ".
    Server server{.name = "s", .command = "c", .args = {}, .env = {{"A", "1"}, {"B", "2"}}, .tools = {}};
    std::string text = server.diagnostic_text();
    EXPECT_TRUE(text.find(R"(env: {"A": "1", "B": "2"})") != std::string::npos ||
        text.find(R"(env: {"B": "2", "A": "1"})") != std::string::npos)
        << text;
}
