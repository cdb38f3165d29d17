// Reader errors: the exact texts, and which failure wins when several are there.

#include "store/records.h"

#include <gtest/gtest.h>

using namespace fenmarlo;

namespace {

// The reader's error text, or "ok" when the value reads.
template <typename R> std::string read_outcome(std::string_view text)
{
    // The text is parsed first, so a malformed test input shows up as "bad test input" and is not
    // mistaken for a reader error.
    auto parsed = json_parse_text(text);
    if (!parsed.ok())
        return "bad test input: " + parsed.error();
    // The parsed value is moved into the reader. The outcome is the reader's error text exactly as
    // produced, so each case pins the whole message.
    auto result = R::from_json_value(std::move(parsed).value());
    return result.ok() ? "ok" : result.error();
}

// One row per case: a label printed on failure, the reader to run, the JSON input, and the
// expected outcome, which is "ok" or an exact error text.
struct ReadCase {
    const char* what;
    // A plain function pointer lets one table mix readers for different record types; the
    // constants below supply them.
    std::string (*read)(std::string_view);
    const char* input;
    const char* outcome;
};

void check_cases(const std::vector<ReadCase>& cases)
{
    // EXPECT is used rather than ASSERT, so every mismatching row in a table is reported in the
    // same run.
    for (const auto& c : cases)
        EXPECT_EQ(c.read(c.input), c.outcome) << c.what << "\n  input: " << c.input;
}

// Short names for each record's reader, so that the tables read as label, reader, input, outcome.
constexpr auto store = &read_outcome<FlowStore>;
constexpr auto flow = &read_outcome<Flow>;
constexpr auto node = &read_outcome<Node>;
constexpr auto position = &read_outcome<Position>;
constexpr auto edge = &read_outcome<Edge>;
constexpr auto server = &read_outcome<Server>;
constexpr auto tool = &read_outcome<Tool>;
constexpr auto run = &read_outcome<Run>;
constexpr auto edge_value = &read_outcome<EdgeValue>;

} // namespace

// A record given a scalar fails with its own struct name. The value is quoted as the reader sees
// it: numbers in backticks, with floats always showing a fraction or exponent (2.0 stays `2.0`,
// 1e300 stays `1e300`), and strings in double quotes with their escapes kept.
TEST(RecordRead, ValueKindsOfTheRecordItself)
{
    check_cases({
        {"null", flow, "null", "invalid type: null, expected struct Flow"},
        {"boolean", flow, "true", "invalid type: boolean `true`, expected struct Flow"},
        {"integer", store, "5", "invalid type: integer `5`, expected struct FlowStore"},
        {"negative integer", run, "-7", "invalid type: integer `-7`, expected struct Run"},
        {"float", position, "5.5", "invalid type: floating point `5.5`, expected struct Position"},
        {"float held whole", position, "2.0", "invalid type: floating point `2.0`, expected struct Position"},
        {"string", tool, R"("x\"y")", R"(invalid type: string "x\"y", expected struct Tool)"},
        {"string with line feed", edge, R"("a\nb")", R"(invalid type: string "a\nb", expected struct Edge)"},
        {"each record names itself", node, "false", "invalid type: boolean `false`, expected struct Node"},
        {"server", server, "0", "invalid type: integer `0`, expected struct Server"},
        {"edge value", edge_value, "1e300", "invalid type: floating point `1e300`, expected struct EdgeValue"},
    });
}

// Each field kind has its own expected-kind wording: "a string", "f64", "a map", "a sequence", or
// "struct X" for a nested record. An array in the input is called a sequence, and an object is
// called a map.
TEST(RecordRead, FieldKinds)
{
    // The first case is a store whose flows is the empty array left by the 0.0.1 migration step;
    // flows must be a map, so the store does not read.
    check_cases({
        {"flows as an empty array (a store migrated from 0.0.1)", store,
            R"({"app_version":"0.0.1","flows":[],"servers":{},"runs":{}})", "invalid type: sequence, expected a map"},
        {"text field given a number", node, R"({"id":1,"position":[0,0],"type":"t","data":null})",
            "invalid type: integer `1`, expected a string"},
        {"text field given null", edge,
            R"({"id":"e","source":"a","source_handle":"","target":"b","target_handle":null})",
            "invalid type: null, expected a string"},
        {"x true", position, R"({"x":true,"y":0})", "invalid type: boolean `true`, expected f64"},
        {"x null (a coordinate that was not finite)", position, R"({"x":null,"y":0})",
            "invalid type: null, expected f64"},
        {"x a string", position, R"({"x":"1","y":0})", R"(invalid type: string "1", expected f64)"},
        {"x an object", position, R"({"x":{},"y":0})", "invalid type: map, expected f64"},
        {"env value 1", server, R"({"name":"s","command":"c","args":[],"env":{"K":1}})",
            "invalid type: integer `1`, expected a string"},
        {"env an array", server, R"({"name":"s","command":"c","args":[],"env":[]})",
            "invalid type: sequence, expected a map"},
        {"args a string", server, R"({"name":"s","command":"c","args":"-v","env":{}})",
            R"(invalid type: string "-v", expected a sequence)"},
        {"args element a number", server, R"({"name":"s","command":"c","args":["a",2],"env":{}})",
            "invalid type: integer `2`, expected a string"},
        {"tools an object", server, R"({"name":"s","command":"c","args":[],"env":{},"tools":{}})",
            "invalid type: map, expected a sequence"},
        {"tools element a string", server, R"({"name":"s","command":"c","args":[],"env":{},"tools":["t"]})",
            R"(invalid type: string "t", expected struct Tool)"},
        {"description a number", tool, R"({"name":"t","description":5,"inputSchema":{}})",
            "invalid type: integer `5`, expected a string"},
        {"edge_values null", run, R"({"id":"r","flow_id":"f","created_at":"t","edge_values":null})",
            "invalid type: null, expected a sequence"},
        {"edge_values element a number", run, R"({"id":"r","flow_id":"f","created_at":"t","edge_values":[5]})",
            "invalid type: integer `5`, expected struct EdgeValue"},
        {"nodes an object", flow, R"({"name":"n","nodes":{},"edges":[]})", "invalid type: map, expected a sequence"},
        {"position a string", node, R"({"id":"a","position":"0,0","type":"t","data":1})",
            R"(invalid type: string "0,0", expected struct Position)"},
    });
}

// sequence is an unsigned 64-bit field, so 0 through 18446744073709551615 read. A negative integer
// is the right kind but out of range and gives "invalid value"; any float, even a whole one like
// 3.0, gives "invalid type".
TEST(RecordRead, Sequence)
{
    // Builds a complete EdgeValue object in which only the sequence text varies, so any failure
    // comes from that member.
    auto with_sequence = [](std::string sequence) {
        return R"({"edge_id":"e","value":1,"timestamp":"t","sequence":)" + sequence +
            R"(,"source_node":"a","source_handle":"output","target_node":"b","target_handle":"input"})";
    };
    struct Case {
        std::string sequence;
        std::string outcome;
    };
    // "1e2" shows that an exponent makes the number a float, quoted back as `100.0`; a number too
    // big for u64 also parses as a float.
    const Case cases[] = {
        {"0", "ok"},
        {"18446744073709551615", "ok"},
        {"-1", "invalid value: integer `-1`, expected u64"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
        {"1.5", "invalid type: floating point `1.5`, expected u64"},
        {"3.0", "invalid type: floating point `3.0`, expected u64"},
        {"1e2", "invalid type: floating point `100.0`, expected u64"},
        // One past u64: the text reads as a float.
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"("3")", R"(invalid type: string "3", expected u64)"},
        {"null", "invalid type: null, expected u64"},
        {"true", "invalid type: boolean `true`, expected u64"},
    };
    // edge_value is the read_outcome constant for EdgeValue.
    for (const auto& c : cases)
        EXPECT_EQ(edge_value(with_sequence(c.sequence)), c.outcome) << c.sequence;

    // A value built in code may hold a signed integer; a non-negative one is fine.
    JsonValue built = JsonValue::parse(with_sequence("0"));
    // Assigning an std::int64_t stores the member as a signed integer; the value 42 is accepted
    // and read as 42u.
    built["sequence"] = std::int64_t{42};
    auto read = EdgeValue::from_json_value(std::move(built));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->sequence, 42u);
    built = JsonValue::parse(with_sequence("0"));
    // A negative signed integer gets the same "invalid value" text as the parsed -1 does.
    built["sequence"] = std::int64_t{-3};
    EXPECT_EQ(EdgeValue::from_json_value(std::move(built)).error(), "invalid value: integer `-3`, expected u64");
}

// Records also read from arrays holding their fields in declaration order. Optional fields still
// count toward the length and must be present, although null is allowed, as with Tool's
// description and Server's tools. Too many elements reports "expected fewer elements in array" and
// gives no count.
TEST(RecordRead, ArrayForm)
{
    // Trace of "position of three": the first two elements read as x and y, and the third is the
    // surplus that the length check reports.
    check_cases({
        {"position of two numbers", position, "[1,2]", "ok"},
        {"position of one number", position, "[1]", "invalid length 1, expected struct Position with 2 elements"},
        {"position empty", position, "[]", "invalid length 0, expected struct Position with 2 elements"},
        {"position of three", position, "[1,2,3]", "invalid length 3, expected fewer elements in array"},
        {"tool of only a name, though description is optional", tool, R"(["t"])",
            "invalid length 1, expected struct Tool with 3 elements"},
        {"tool with null description", tool, R"(["t",null,{}])", "ok"},
        {"server without tools", server, R"(["s","c",[],{}])",
            "invalid length 4, expected struct Server with 5 elements"},
        {"server with tools null", server, R"(["s","c",[],{},null])", "ok"},
        {"flow", flow, R"(["n",[],[]])", "ok"},
        {"flow short", flow, R"(["n",[]])", "invalid length 2, expected struct Flow with 3 elements"},
        {"node", node, R"(["a",[0,0],"t",null])", "ok"},
        {"node short", node, R"(["a",[0,0],"t"])", "invalid length 3, expected struct Node with 4 elements"},
        {"edge short", edge, R"(["e","a","","b"])", "invalid length 4, expected struct Edge with 5 elements"},
        {"run short", run, R"(["r"])", "invalid length 1, expected struct Run with 4 elements"},
        // A failed run's error is kept only in the object form; the array form
        // stays four elements.
        {"run", run, R"(["r","f","t",[]])", "ok"},
        {"run with an error element", run, R"(["r","f","t",[],"e"])",
            "invalid length 5, expected fewer elements in array"},
        {"edge value short", edge_value, R"(["e",null,"t",0,"a","o","b"])",
            "invalid length 7, expected struct EdgeValue with 8 elements"},
        {"edge value long", edge_value, R"(["e",null,"t",0,"a","o","b","i",0])",
            "invalid length 9, expected fewer elements in array"},
        {"store empty", store, "[]", "invalid length 0, expected struct FlowStore with 4 elements"},
        {"store", store, R"(["0.0.5",{},{},{}])", "ok"},
        {"store long", store, R"(["0.0.5",{},{},{},1])", "invalid length 5, expected fewer elements in array"},
        // Elements are read in order: the failing element ends the read before the
        // length is looked at.
        {"bad element before short end", position, R"([true])", "invalid type: boolean `true`, expected f64"},
        {"bad element before long end", position, R"([1,"y",3])", R"(invalid type: string "y", expected f64)"},
        {"element by field rule", edge, R"(["e","a",null,"b",""])", "invalid type: null, expected a string"},
    });
}

// In object form a missing required field is reported by its key. Optional fields (Tool
// description, Server tools, Run error) may be absent. Null counts as present for fields that
// accept it, such as Node data and Tool inputSchema. Keys must match byte for byte, so other
// casings and spellings are treated as unknown members.
TEST(RecordRead, MissingFields)
{
    // The first case shows that when several fields are missing, the first in declaration order is
    // named: an empty store reports app_version.
    check_cases({
        {"empty store: first in declaration order", store, "{}", "missing field `app_version`"},
        {"store without runs", store, R"({"app_version":"0.0.5","flows":{},"servers":{}})", "missing field `runs`"},
        {"store without flows and servers", store, R"({"app_version":"0.0.5","runs":{}})", "missing field `flows`"},
        {"node without data", node, R"({"id":"a","position":{"x":1,"y":2},"type":"t"})", "missing field `data`"},
        {"node with data null", node, R"({"id":"a","position":{"x":1,"y":2},"type":"t","data":null})", "ok"},
        {"tool with input_schema only", tool, R"({"name":"t","input_schema":{}})", "missing field `inputSchema`"},
        {"tool without description", tool, R"({"name":"t","inputSchema":{}})", "ok"},
        {"tool with inputSchema null", tool, R"({"name":"t","inputSchema":null})", "ok"},
        {"keys match exactly", flow, R"({"Name":"x","nodes":[],"edges":[]})", "missing field `name`"},
        {"no trimming of keys", flow, R"({"name ":"x","nodes":[],"edges":[]})", "missing field `name`"},
        {"flow without nodes", flow, R"({"name":"x","edges":[]})", "missing field `nodes`"},
        {"position without y", position, R"({"x":1})", "missing field `y`"},
        {"edge without target_handle", edge, R"({"id":"e","source":"a","source_handle":"","target":"b"})",
            "missing field `target_handle`"},
        {"edge with camel-case handles", edge,
            R"({"id":"e","source":"a","sourceHandle":"o","source_handle":"o","target":"b","targetHandle":"i"})",
            "missing field `target_handle`"},
        {"server without command", server, R"({"name":"s","args":[],"env":{}})", "missing field `command`"},
        {"server without tools", server, R"({"name":"s","command":"c","args":[],"env":{}})", "ok"},
        {"run without edge_values", run, R"({"id":"r","flow_id":"f","created_at":"t"})", "missing field `edge_values`"},
        {"run without error", run, R"({"id":"r","flow_id":"f","created_at":"t","edge_values":[]})", "ok"},
        {"run with error", run, R"({"id":"r","flow_id":"f","created_at":"t","edge_values":[],"error":"e"})", "ok"},
        {"run with error null", run, R"({"id":"r","flow_id":"f","created_at":"t","edge_values":[],"error":null})",
            "ok"},
        // Passed over like a member no record defines; the rest reads as ever.
        {"run with an error that is no text", run,
            R"({"id":"r","flow_id":"f","created_at":"t","edge_values":[],"error":1})", "ok"},
        {"run with an error that is no text and edge_values that are none", run,
            R"({"id":"r","flow_id":"f","created_at":"t","edge_values":5,"error":{}})",
            "invalid type: integer `5`, expected a sequence"},
        {"run with an error that is no text and no flow_id", run,
            R"({"id":"r","created_at":"t","edge_values":[],"error":[1]})", "missing field `flow_id`"},
        {"edge value without value", edge_value,
            R"({"edge_id":"e","timestamp":"t","sequence":0,"source_node":"a","source_handle":"o",
             "target_node":"b","target_handle":"i"})",
            "missing field `value`"},
    });
}

// Shows which error wins when there are several. Members that are present are checked first, in
// byte order of their keys. Missing fields are looked for only after that walk. Errors from nested
// records come out with no path or prefix added.
TEST(RecordRead, FirstFailureMet)
{
    // Trace of the third case: the keys sort as "app_version" < "flows" < "runs", so app_version's
    // bad value 3 is reached before flows' bad 1. In the last case the inner node's missing id is
    // met while walking nodes, before the flow's own missing name is looked for.
    check_cases({
        {"present members are read before absent ones are looked at", store, R"({"runs":5})",
            "invalid type: integer `5`, expected a map"},
        // Members are walked in byte order of their keys, not in the order given.
        {"byte order of members", store, R"({"runs":2,"flows":1})", "invalid type: integer `1`, expected a map"},
        {"byte order over declaration order", store, R"({"runs":{},"app_version":3,"flows":1})",
            "invalid type: integer `3`, expected a string"},
        {"missing field only after the walk", flow, R"({"nodes":[],"edges":5})",
            "invalid type: integer `5`, expected a sequence"},
        {"innermost text, nothing added", store,
            R"({"app_version":"0.0.5","servers":{},"runs":{},"flows":{"f":{"name":"n","edges":[],
             "nodes":[{"id":"a","position":{"x":true,"y":0},"type":"t","data":null}]}}})",
            "invalid type: boolean `true`, expected f64"},
        {"first failing list element", flow, R"({"name":"n","nodes":[],"edges":[{"id":1},{"id":"e"}]})",
            "invalid type: integer `1`, expected a string"},
        {"missing field deep inside", store,
            R"({"app_version":"0.0.5","flows":{},"runs":{},"servers":{"s":{"name":"s","command":"c","args":[],
             "env":{},"tools":[{"name":"t"}]}}})",
            "missing field `inputSchema`"},
        {"missing field of an inner record before the outer one", flow, R"({"nodes":[{}]})", "missing field `id`"},
    });
}

// Members that no record defines are passed over without their values being checked, so canvas
// members of any kind do not fail the read. The last case shows that an unknown key sorting first
// does not change which real field error is reported.
TEST(RecordRead, UnknownMembersAreSkippedUnlooked)
{
    check_cases({
        {"canvas node members", node,
            R"({"id":"a","position":{"x":1,"y":2},"type":"evalNode","data":{},"measured":{"width":"w"},
             "selected":"yes","dragging":null,"dragHandle":".drag-handle__custom"})",
            "ok"},
        {"canvas edge members", edge,
            R"({"id":"e","source":"a","source_handle":"","target":"b","target_handle":"","type":"dataEdge",
             "data":[1,[2]]})",
            "ok"},
        {"input_schema beside inputSchema", tool, R"({"name":"t","inputSchema":{},"input_schema":5})", "ok"},
        {"unknown key sorting before a bad field", position, R"({"a":null,"x":"no","y":0})",
            R"(invalid type: string "no", expected f64)"},
    });
}

// tools absent and tools null both read as std::nullopt, and only an explicit [] gives an engaged
// but empty vector, so the three forms map to two states.
TEST(RecordRead, ToolsNoneVersusEmpty)
{
    // Reads a Server from text and records the reader's error if the read fails.
    auto read_server = [](std::string_view text) {
        auto result = Server::from_json_value(JsonValue::parse(text));
        EXPECT_TRUE(result.ok()) << result.error();
        return std::move(result).value();
    };
    EXPECT_EQ(read_server(R"({"name":"s","command":"c","args":[],"env":{}})").tools, std::nullopt);
    EXPECT_EQ(read_server(R"({"name":"s","command":"c","args":[],"env":{},"tools":null})").tools, std::nullopt);
    auto empty = read_server(R"({"name":"s","command":"c","args":[],"env":{},"tools":[]})");
    ASSERT_TRUE(empty.tools.has_value());
    EXPECT_TRUE(empty.tools->empty());
}

// tools_from_json_value reads a bare tool list. Elements may mix object and array forms, and the
// first bad element's error is returned as is.
TEST(RecordRead, ToolList)
{
    auto read = [](std::string_view text) {
        auto result = tools_from_json_value(JsonValue::parse(text));
        // Success is written as "ok N" with the element count, so one string compare checks both
        // the outcome and the size.
        return result.ok() ? "ok " + std::to_string(result->size()) : result.error();
    };
    EXPECT_EQ(read("[]"), "ok 0");
    // The second tool is in array form, with its description and inputSchema both null.
    EXPECT_EQ(read(R"([{"name":"a","inputSchema":{}},["b",null,null]])"), "ok 2");
    // The second element lacks inputSchema, so the whole list fails even though the first element
    // is valid.
    EXPECT_EQ(read(R"([{"name":"a","inputSchema":{}},{"name":"b"}])"), "missing field `inputSchema`");
    EXPECT_EQ(read(R"({"name":"a","inputSchema":{}})"), "invalid type: map, expected a sequence");
    EXPECT_EQ(read("null"), "invalid type: null, expected a sequence");
}

// The reader takes its input by value and moves strings and nested JsonValue members into the
// record. The test checks this by comparing buffer addresses from before and after the read.
TEST(RecordRead, MovesOutOfTheInput)
{
    // Long enough that the text lives on the heap, so a move keeps its buffer.
    std::string long_name(200, 'n');
    // The data object sits inside the nodes list, so the check also covers a JsonValue member two
    // levels down.
    JsonValue value = {{"name", long_name},
        {"nodes", {{{"id", "a"}, {"position", {1, 2}}, {"type", "t"}, {"data", {{"k", long_name}}}}}},
        {"edges", JsonValue::array()}};
    // The addresses are taken while the value still owns them. If the reader copied instead of
    // moving, the record's buffers would be at new addresses.
    const char* name_buffer = value["name"].get_ref<const std::string&>().data();
    const auto* data_object = &value["nodes"][0]["data"].get_ref<const JsonValue::object_t&>();

    auto flow_read = Flow::from_json_value(std::move(value));
    ASSERT_TRUE(flow_read.ok()) << flow_read.error();
    // An equal pointer means the record's name took over the input's heap buffer.
    EXPECT_EQ(flow_read->name.data(), name_buffer);
    // The node's data holds the very object map that was in the input.
    EXPECT_EQ(&flow_read->nodes.at(0).data.get_ref<const JsonValue::object_t&>(), data_object);
}

// from_command_argument reads the record from the "flow" or "server" member of a command's
// arguments object, accepts a const value, and leaves the arguments unchanged. Unknown members
// such as "extra" and "flowId" are ignored.
TEST(RecordRead, CommandArguments)
{
    const JsonValue args = JsonValue::parse(R"({"flowId":"f1","flow":{"name":"n","nodes":[],"edges":[],
        "extra":1}})");
    // A copy kept so that the arguments can be compared after the read.
    const JsonValue before = args;
    auto read = Flow::from_command_argument(args);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->name, "n");
    EXPECT_EQ(args, before) << "the call's arguments stay as they were";

    // Returns only the error text and is used only for inputs expected to fail.
    auto flow_error = [](std::string_view text) { return Flow::from_command_argument(JsonValue::parse(text)).error(); };
    EXPECT_EQ(flow_error(R"({"flow":null})"), "invalid type: null, expected struct Flow");
    // The error from inside the flow member is returned as is, with no mention of "flow".
    EXPECT_EQ(flow_error(R"({"flow":{"name":"n","nodes":[]}})"), "missing field `edges`");
    // Presence is the caller's check; an absent member reads as null.
    EXPECT_EQ(flow_error(R"({"server":{}})"), "invalid type: null, expected struct Flow");
    // A top-level array has no "flow" member either, so it too reads as null.
    EXPECT_EQ(flow_error("[1]"), "invalid type: null, expected struct Flow");

    // Returns the read tools. If the read fails, it returns std::nullopt after the EXPECT has
    // logged the error.
    auto server_tools = [](std::string_view text) {
        auto result = Server::from_command_argument(JsonValue::parse(text));
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() ? result->tools : std::nullopt;
    };
    // This argument form has no tools member, so tools reads as none.
    const char* form_view = R"({"serverId":"s1","server":{"name":"s","command":"c","args":["-y"],"env":{"A":"1"}}})";
    EXPECT_EQ(server_tools(form_view), std::nullopt);
    EXPECT_EQ(server_tools(R"({"server":{"name":"s","command":"c","args":[],"env":{},"tools":null}})"), std::nullopt);
    EXPECT_EQ(
        server_tools(R"({"server":{"name":"s","command":"c","args":[],"env":{},"tools":[]}})"), std::vector<Tool>{});
    // The array form inside the arguments follows the same length rule as from_json_value: the
    // empty array is reported against the five elements of Server.
    EXPECT_EQ(Server::from_command_argument(JsonValue::parse(R"({"server":[]})")).error(),
        "invalid length 0, expected struct Server with 5 elements");
}
