#pragma once

// The executors of "evalNode" and "ifNode": the node's expression runs in a fresh
// JavaScript context with the node's inputs bound as constants. An evalNode gives
// the expression's JSON value, an ifNode its truth value; an exception thrown by
// the expression gives {"error": message} and is no failure.

#include <string>
#include <string_view>

#include "json/json.h"
#include "engine/node_io.h"
#include "store/records.h"
#include "base/result.h"

namespace fenmarlo {

Result<JsonValue> execute_eval_node(const Node& node, const HandleValues& handle_values);
Result<JsonValue> execute_if_node(const Node& node, const HandleValues& handle_values);

enum class ScriptKind { eval, condition };

// One "const <name> = <value>;" line per element of `inputs` (a JSON array), in
// order: "take_value" elements take the value on handle "input-<i>" as compact
// JSON, "json_literal" elements their literal text as it stands.
Result<std::string> script_constant_lines(const JsonValue& inputs, const HandleValues& handle_values);

// The whole script: an arrow function, called at once, that declares the
// constants and runs the expression with a direct eval, so the expression sees
// them; its completion value is the JSON text of the result (of its truth value
// for a condition) or of {error: message}.
std::string assemble_script(ScriptKind kind, std::string_view constant_lines, std::string_view expression);

} // namespace fenmarlo
