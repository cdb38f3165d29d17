/*
 * Tests the eval and if script nodes, which turn node data (an expression and a list of inputs)
 * plus handle values into a JavaScript text, run it and parse the JSON string it returns. The
 * helpers build node data from take_value and json_literal inputs and compare each result with
 * either an expected value or an expected error text. The tests check the exact script text from
 * script_constant_lines and assemble_script, the eval outputs and failures, the if node's truth
 * values, fresh globals for every execution, the order in which data errors are reported, and what
 * each node prints to the console.
 */
#include "engine/script_nodes.h"

#include "base/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace fenmarlo;

namespace {

// Builds a node with the fixed id "script-1" and no position. Which node runs is decided by the
// caller choosing execute_eval_node or execute_if_node, not by this type string.
Node script_node(const char* type, JsonValue data)
{
    return Node{.id = "script-1", .position = {}, .type = type, .data = std::move(data)};
}

// A take_value input reads the handle "input-<i>", where i is the input's position in the inputs
// list. In the case with two literals before it, the value is read from "input-2".
JsonValue take_value(const char* name)
{
    return {{"name", name}, {"type", "take_value"}};
}

// The literalValue text is pasted as JavaScript source into a const line and is not parsed as
// JSON. So "x => x + 1" is a valid literal, while "[1, 2" fails as a syntax error of the script.
JsonValue literal(const char* name, const char* text)
{
    return {{"name", name}, {"type", "json_literal"}, {"literalValue", text}};
}

// Always writes an inputs array, even an empty one. Cases that need inputs missing or of another
// type build their data by hand. Inputs are pushed in the given order, and that order sets each
// one's handle index.
JsonValue script_data(const char* expression, std::vector<JsonValue> inputs = {})
{
    JsonValue data = {{"expression", expression}, {"inputs", JsonValue::array()}};
    for (auto& input : inputs)
        data["inputs"].push_back(std::move(input));
    return data;
}

// What an execution should give: the output value, or the failure's text.
struct Outcome {
    // Compared with the JSON value parsed from the script's returned string; it is only used when
    // error is empty.
    JsonValue output;
    // An empty text means success is expected, so a failure with empty error text cannot be
    // expressed as an outcome.
    std::string error;
};
Outcome gives(JsonValue output)
{
    return {std::move(output), ""};
}
Outcome fails(std::string error)
{
    return {nullptr, std::move(error)};
}

struct ExecutionCase {
    const char* what;
    JsonValue data;
    HandleValues handle_values;
    Outcome expected;
};

// Picks success or failure by whether an error is expected. On a wrong kind of result the message
// shows the unexpected error, or the dump of the unexpected value, next to the case name.
void expect_outcome(const ExecutionCase& c, const Result<JsonValue>& result)
{
    if (c.expected.error.empty()) {
        ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
        EXPECT_EQ(result.value(), c.expected.output) << c.what;
    } else {
        ASSERT_FALSE(result.ok()) << c.what << ": gave " << result.value().dump();
        EXPECT_EQ(result.error(), c.expected.error) << c.what;
    }
}

// Repeats the first two steps of an execution so the exact text can be compared. If reading the
// inputs fails, it records the failure and still assembles the script with no constant lines.
// Because it uses at() for "inputs" and "expression", node data without them throws here.
std::string assembled(ScriptKind kind, const Node& node, const HandleValues& handle_values)
{
    auto lines = script_constant_lines(node.data.at("inputs"), handle_values);
    EXPECT_TRUE(lines.ok()) << lines.error();
    return assemble_script(kind, lines.ok() ? lines.value() : "", node.data.at("expression").get<std::string>());
}

} // namespace

TEST(ScriptNodes, AssembledScriptText)
{
    struct Case {
        ScriptKind kind;
        Node node;
        HandleValues handle_values;
        std::string expected;
        JsonValue output;
    };
    // First case traced: take_value a reads input-0 = 40 and literal b gives "2", making "const a
    // = 40;" and "const b = 2;", and eval("a + b") returns 42. The expression is passed to eval as
    // a quoted, escaped string literal, as the second case's quote and newline show. The condition
    // kind stringifies !!result.
    const Case cases[] = {
        {ScriptKind::eval, script_node("evalNode", script_data("a + b", {take_value("a"), literal("b", "2")})),
            {{"input-0", 40}},
            "(() => { \n"
            "                                            const a = 40;\n"
            "const b = 2;\n"
            "\n"
            "                                            try {\n"
            "                                                const result = eval(\"a + b\");\n"
            "                                                return JSON.stringify(result);\n"
            "                                            } catch (e) {\n"
            "                                                return JSON.stringify({ error: e.message });\n"
            "                                            }\n"
            "                                        })()",
            42},
        {ScriptKind::condition,
            script_node(
                "ifNode", script_data("s.includes(\"hi\")\n&& n[2] > 2", {take_value("s"), literal("n", "[1, 2, 3]")})),
            {{"input-0", "say \"hi\"\n"}},
            "(() => { \n"
            "                                            const s = \"say \\\"hi\\\"\\n\";\n"
            "const n = [1, 2, 3];\n"
            "\n"
            "                                            try {\n"
            "                                                const result = eval(\"s.includes(\\\"hi\\\")\\n&& n[2] > "
            "2\");\n"
            "                                                return JSON.stringify(!!result); // Convert to boolean\n"
            "                                            } catch (e) {\n"
            "                                                return JSON.stringify({ error: e.message });\n"
            "                                            }\n"
            "                                        })()",
            true},
        // Without inputs the line after the opening one holds only the indentation.
        {ScriptKind::eval, script_node("evalNode", script_data("1+1")), {},
            "(() => { \n"
            "                                            \n"
            "                                            try {\n"
            "                                                const result = eval(\"1+1\");\n"
            "                                                return JSON.stringify(result);\n"
            "                                            } catch (e) {\n"
            "                                                return JSON.stringify({ error: e.message });\n"
            "                                            }\n"
            "                                        })()",
            2},
    };
    // Each case also executes the node, so the asserted text is known to run and give the listed
    // output.
    for (const auto& c : cases) {
        EXPECT_EQ(assembled(c.kind, c.node, c.handle_values), c.expected) << c.node.data.dump();
        auto output = c.kind == ScriptKind::eval ? execute_eval_node(c.node, c.handle_values)
                                                 : execute_if_node(c.node, c.handle_values);
        ASSERT_TRUE(output.ok()) << output.error();
        EXPECT_EQ(output.value(), c.output) << c.node.data.dump();
    }
}

TEST(ScriptNodes, EvalNodeOutputs)
{
    const ExecutionCase cases[] = {
        {"no inputs", script_data("1+1"), {}, gives(2)},
        {"statements, last value counts", script_data("let x = 2; x * 3"), {}, gives(6)},
        {"object result, keys in byte order", script_data("({b: [1, 'two'], a: null})"), {},
            gives(JsonValue::parse(R"({"a":null,"b":[1,"two"]})"))},
        {"float result", script_data("0.1 + 0.2"), {}, gives(0.30000000000000004)},
        {"take_value at index 2 after two literals",
            script_data("[a, b, c]", {literal("a", "1"), literal("b", "'two'"), take_value("c")}),
            {{"input-0", "not read"}, {"input-2", JsonValue::parse(R"({"k":true})")}},
            gives(JsonValue::parse(R"([1,"two",{"k":true}])"))},
        {"literal array", script_data("xs.length === 3 ? xs : 'wrong'", {literal("xs", "[1, 2, 3]")}), {},
            gives(JsonValue::parse("[1,2,3]"))},
        {"literal is JavaScript, not JSON", script_data("f(20)", {literal("f", "x => x + 1")}), {}, gives(21)},
        {"bound string is quoted and escaped", script_data("[s, s.length]", {take_value("s")}),
            {{"input-0", "quote \" backslash \\ line\nend </script> ${x}"}},
            gives(JsonValue::array({"quote \" backslash \\ line\nend </script> ${x}", 43}))},
        {"line and paragraph separators stay inside string literals", script_data("s + '\u2028'", {take_value("s")}),
            {{"input-0", "a\u2029b"}}, gives("a\u2029b\u2028")},
        {"expression text is not spliced into the script", script_data("'\"); throw 1; (\"'"), {},
            gives("\"); throw 1; (\"")},
        {"value on input is bound to no name", script_data("typeof input"), {{"input", 5}}, gives("undefined")},
        {"thrown error becomes the output", script_data("undefinedFunction()"), {},
            gives({{"error", "'undefinedFunction' is not defined"}})},
        {"thrown by JSON.stringify", script_data("1n"), {},
            gives({{"error", "bigint are forbidden in JSON.stringify"}})},
        {"thrown without message", script_data("throw 5"), {}, gives(JsonValue::object())},
        {"undefined result", script_data("undefined"), {},
            fails("Failed to execute script: the result is not a string (it is undefined)")},
        {"function result", script_data("(() => 1)"), {},
            fails("Failed to execute script: the result is not a string (it is undefined)")},
        {"invalid literal", script_data("x", {literal("x", "[1, 2")}), {},
            fails("Failed to execute script: SyntaxError: expecting ']'\n    at script.js:2")},
        {"empty literal", script_data("x", {literal("x", "")}), {},
            fails("Failed to execute script: SyntaxError: unexpected token in expression: ';'\n"
                  "    at script.js:2")},
        {"duplicate names", script_data("a", {literal("a", "1"), literal("a", "2")}), {},
            fails("Failed to execute script: SyntaxError: invalid redefinition of lexical "
                  "identifier\n    at script.js:3")},
        {"name that is no identifier", script_data("1", {literal("not valid", "1")}), {},
            fails("Failed to execute script: SyntaxError: missing initializer for const "
                  "variable\n    at script.js:2")},
        {"lone surrogate cannot be read back", script_data("'\\ud800'"), {},
            fails("Failed to parse result: parse error at line 1, column 8: syntax error while "
                  "parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
                  "U+DC00..U+DFFF; last read: '\"\\ud800\"'")},
    };
    // Every case runs as an eval node with the case's handle values.
    for (const auto& c : cases)
        expect_outcome(c, execute_eval_node(script_node("evalNode", c.data), c.handle_values));
}

TEST(ScriptNodes, IfNodeOutputsTruthValue)
{
    // Results are coerced with !!, so an empty array is true and '' is false. Errors are still
    // returned as {error} objects, not booleans. A syntax error in the expression is thrown by
    // eval at run time and caught, while one in a literal breaks the whole script and fails the
    // execution.
    const ExecutionCase cases[] = {
        {"text", script_data("'yes'"), {}, gives(true)},
        {"empty text", script_data("''"), {}, gives(false)},
        {"zero", script_data("0"), {}, gives(false)},
        {"null", script_data("null"), {}, gives(false)},
        {"undefined", script_data("undefined"), {}, gives(false)},
        {"empty array", script_data("[]"), {}, gives(true)},
        {"comparison of a bound value", script_data("n > 3", {take_value("n")}), {{"input-0", 4}}, gives(true)},
        {"thrown error", script_data("undefinedFunction()"), {},
            gives({{"error", "'undefinedFunction' is not defined"}})},
        // The expression is compiled by eval at run time, so its syntax error is thrown.
        {"expression with a syntax error", script_data("("), {},
            gives({{"error", "unexpected token in expression: ''"}})},
        {"invalid literal", script_data("x", {literal("x", "{")}), {},
            fails("Failed to execute script: SyntaxError: invalid property name\n"
                  "    at script.js:2")},
    };
    for (const auto& c : cases)
        expect_outcome(c, execute_if_node(script_node("ifNode", c.data), c.handle_values));
}

TEST(ScriptNodes, EveryExecutionStartsWithFreshGlobals)
{
    // One execution after another, as a run's split items go, each in a context
    // copied over the one before: none sees what an earlier one left.
    const Node node = script_node("evalNode",
        script_data("const seen = [typeof globalThis.mark, typeof Object.prototype.mark].join();"
                    "globalThis.mark = n; Object.prototype.mark = n; seen",
            {take_value("n")}));
    // Each execution stores mark on globalThis and on Object.prototype after reading whether they
    // exist. If anything survived from an earlier run, a later run would report a type other than
    // "undefined".
    for (int i = 0; i < 50; ++i) {
        auto output = execute_eval_node(node, {{"input-0", i}});
        ASSERT_TRUE(output.ok()) << output.error();
        EXPECT_EQ(output.value(), "undefined,undefined") << "execution " << i;
    }
}

TEST(ScriptNodes, NodeDataErrorsInReadingOrder)
{
    JsonValue no_name = {{"type", "json_literal"}, {"literalValue", "1"}};
    JsonValue no_type = {{"name", "b"}, {"literalValue", "1"}};
    JsonValue other_type = {{"name", "c"}, {"type", "constant"}};
    JsonValue no_literal = {{"name", "d"}, {"type", "json_literal"}};
    // Checks go in this order: expression, then inputs, then each element by index, checking its
    // name, then its type, then what that type needs. A data value that is not an object reports
    // the missing expression, and an element that is not an object reports its missing name. The
    // last case shows that reading stops at the first failing element.
    const ExecutionCase cases[] = {
        {"data is no object", JsonValue::array({"1+1"}), {}, fails("Missing expression in node data")},
        {"no expression", JsonValue::parse(R"({"inputs": []})"), {}, fails("Missing expression in node data")},
        {"expression of another type", JsonValue::parse(R"({"expression": 2, "inputs": []})"), {},
            fails("Missing expression in node data")},
        {"no inputs", JsonValue::parse(R"({"expression": "1"})"), {}, fails("Missing inputs in node data")},
        {"inputs of another type", JsonValue::parse(R"({"expression": "1", "inputs": {}})"), {},
            fails("Missing inputs in node data")},
        {"element is no object", script_data("1", {JsonValue("a")}), {}, fails("Missing name for input 0")},
        {"element without name", script_data("1", {literal("a", "1"), no_name}), {}, fails("Missing name for input 1")},
        {"element without type, name present", script_data("1", {no_type}), {}, fails("Missing type for input 0")},
        {"unknown type", script_data("1", {other_type}), {}, fails("Unknown input type: constant")},
        {"no value on the handle", script_data("1", {take_value("a"), take_value("b")}),
            {{"input", 1}, {"input-0", 1}, {"input-2", 1}}, fails("Missing value for input 1")},
        {"literal without literalValue", script_data("1", {no_literal}), {}, fails("Missing literalValue for input 0")},
        {"first failing element ends the reading", script_data("1", {other_type, no_name}), {},
            fails("Unknown input type: constant")},
    };
    // Both node kinds must give the same error texts for the same data.
    for (const auto& c : cases) {
        expect_outcome(c, execute_eval_node(script_node("evalNode", c.data), c.handle_values));
        expect_outcome(c, execute_if_node(script_node("ifNode", c.data), c.handle_values));
    }
}

TEST(ScriptNodes, OnlyEvalNodePrintsInputLineAfterReadingExpression)
{
    struct Case {
        const char* what;
        JsonValue data;
        const char* eval_stdout;
    };
    // The eval node prints its line once the expression has been read, even when the inputs check
    // fails right after. Data without an expression fails before any print.
    const Case cases[] = {
        {"success", script_data("1+1"), "out: Input handles and values:\n"},
        {"failure after the line", JsonValue::parse(R"({"expression": "1"})"), "out: Input handles and values:\n"},
        {"failure before the line", JsonValue::object(), ""},
    };
    for (const auto& c : cases) {
        for (std::string_view type : {"evalNode", "ifNode"}) {
            std::string printed;
            {
                // The capture lives in its own block, so it has stopped before the printed text is
                // compared.
                ConsoleCapture capture([&](ConsoleStream stream, std::string_view line) {
                    printed.append(stream == ConsoleStream::out ? "out: " : "err: ").append(line).append("\n");
                });
                auto node = script_node(type.data(), c.data);
                (void)(type == "evalNode" ? execute_eval_node(node, {}) : execute_if_node(node, {}));
            }
            // The if node never prints, whatever the outcome.
            EXPECT_EQ(printed, type == "evalNode" ? c.eval_stdout : "") << c.what << " " << type;
        }
    }
}
