/*
 * Runs the expression of an eval or if node and gives back its value as JSON. The node's inputs
 * become const declarations, assemble_script wraps them and the expression in an arrow function
 * that is called at once, and a fresh JavaScript context evaluates that script. The completion
 * text is then parsed as JSON. execute_eval_node and execute_if_node differ only in the ScriptKind
 * they pass, which picks the final return line.
 */
#include "engine/script_nodes.h"

#include "base/console.h"
#include "engine/js_engine.h"

namespace fenmarlo {
namespace {

// Null when `object` is not an object, lacks `key`, or holds something other than an array there;
// otherwise the pointer points into `object` and lives only as long as it does.
const JsonValue* array_member(const JsonValue& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    if (found == object.end() || !found->is_array())
        return nullptr;
    return &*found;
}

Result<JsonValue> execute_script_node(ScriptKind kind, const Node& node, const HandleValues& handle_values)
{
    const std::string* expression = string_member(node.data, "expression");
    if (!expression)
        return make_error("Missing expression in node data");

    // Handed back on every way out of this function.
    auto context = js_context_new();
    if (!context)
        return make_error("Failed to create QuickJS context: " + context.error());

    if (kind == ScriptKind::eval)
        print_stdout("Input handles and values:");

    const JsonValue* inputs = array_member(node.data, "inputs");
    if (!inputs)
        return make_error("Missing inputs in node data");
    std::string constant_lines = TRY(script_constant_lines(*inputs, handle_values));

    // When the expression's value is undefined, JSON.stringify returns undefined rather than a
    // string, so an eval node fails with "Failed to execute script: the result is not a string (it
    // is undefined)". An if node cannot fail this way, since !! always yields a boolean.
    auto completion = js_eval_to_string(context.value(), assemble_script(kind, constant_lines, *expression));
    if (!completion)
        return make_error("Failed to execute script: " + completion.error());

    auto output = json_parse_text(completion.value());
    if (!output)
        return make_error("Failed to parse result: " + output.error());
    return std::move(output).value();
}

} // namespace

Result<std::string> script_constant_lines(const JsonValue& inputs, const HandleValues& handle_values)
{
    std::string lines;
    // Example: elements named a and b whose texts are 1 and [2] give "const a = 1;\nconst b =
    // [2];\n". The first element without a name stops the loop with its index.
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const JsonValue& element = inputs[index];
        const std::string* name = string_member(element, "name");
        if (!name)
            return make_error("Missing name for input " + std::to_string(index));
        std::string value_text = TRY(input_value_text(element, index, handle_values));
        lines.append("const ").append(*name).append(" = ").append(value_text).append(";\n");
    }
    return lines;
}

std::string assemble_script(ScriptKind kind, std::string_view constant_lines, std::string_view expression)
{
    const std::string indent_40(40, ' ');
    const std::string indent_44(44, ' ');
    const std::string indent_48(48, ' ');
    const char* result_line = kind == ScriptKind::eval ? "return JSON.stringify(result);"
                                                       : "return JSON.stringify(!!result); // Convert to boolean";

    std::string script;
    script.reserve(constant_lines.size() + expression.size() + 512);
    script.append("(() => { \n").append(indent_44);
    script.append(constant_lines);
    script.append("\n").append(indent_44).append("try {\n");
    script.append(indent_48).append("const result = eval(");
    // The expression goes in as a quoted JSON string, which JavaScript reads as a string literal,
    // so eval gets its text as written whatever quotes or line breaks it holds. For example, a+1
    // with const a = 1 gives "2".
    json_append_string(script, expression);
    script.append(");\n");
    script.append(indent_48).append(result_line).append("\n");
    script.append(indent_44).append("} catch (e) {\n");
    script.append(indent_48).append("return JSON.stringify({ error: e.message });\n");
    script.append(indent_44).append("}\n");
    script.append(indent_40).append("})()");
    return script;
}

Result<JsonValue> execute_eval_node(const Node& node, const HandleValues& handle_values)
{
    return execute_script_node(ScriptKind::eval, node, handle_values);
}

Result<JsonValue> execute_if_node(const Node& node, const HandleValues& handle_values)
{
    return execute_script_node(ScriptKind::condition, node, handle_values);
}

} // namespace fenmarlo
