/*
 * Computes the outputs of the node types that need no script or tool server. Each output comes
 * from the node's data or its handle values; a collect node also reads the run's edge values and
 * waiting nodes.
 */
#include "engine/value_nodes.h"

#include <algorithm>

#include "base/console.h"

namespace fenmarlo {

JsonValue execute_manual_trigger_node(const Node& node)
{
    print_stdout("Executing manual trigger node: " + node.id);
    return nullptr;
}

JsonValue execute_entry_node(const Node& node)
{
    print_stdout("Executing entry node: " + node.id);
    if (node.data.is_object()) {
        // An initialValue member that holds null gives null, not the empty object. Data that is
        // not an object always gives {}.
        if (auto found = node.data.find("initialValue"); found != node.data.end())
            return *found;
    }
    return JsonValue::object();
}

JsonValue execute_output_node(const HandleValues& handle_values)
{
    auto found = handle_values.find("input");
    // A missing "input" gives null rather than an error.
    return found == handle_values.end() ? JsonValue(nullptr) : found->second;
}

JsonValue execute_display_node()
{
    return nullptr;
}

Result<JsonValue> execute_for_node(const HandleValues& handle_values)
{
    auto found = handle_values.find("input");
    if (found == handle_values.end())
        return make_error("Missing input value for forNode");
    if (!found->second.is_array())
        return make_error("forNode input must be an array");
    return found->second;
}

JsonValue execute_collect_node(const Node& node, const std::vector<EdgeValue>& edge_values, WaitingNodes& waiting_nodes)
{
    // Something still waits to be processed: collecting now would miss it.
    for (const auto& [id, state] : waiting_nodes) {
        if (!state.pending_handles.empty())
            return nullptr;
    }
    bool sent_already = std::any_of(edge_values.rbegin(), edge_values.rend(),
        [&](const EdgeValue& value) { return value.source_node == node.id && value.source_handle == "output"; });
    if (sent_already)
        return nullptr;

    JsonValue collected = JsonValue::array();
    // Values are gathered in edge_values order; for example, 1 and then 2 reaching "input" give
    // [1,2].
    for (const auto& value : edge_values) {
        if (value.target_node == node.id && value.target_handle == "input")
            collected.push_back(value.value);
    }
    waiting_nodes.erase(node.id);
    return collected;
}

} // namespace fenmarlo
