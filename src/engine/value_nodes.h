#pragma once

// The node types whose output needs neither a script nor a tool server: the two
// starting nodes, the two ending nodes, the array split and the collection.

#include <vector>

#include "engine/flow_executor.h"
#include "json/json.h"
#include "engine/node_io.h"
#include "store/records.h"
#include "base/result.h"

namespace fenmarlo {

JsonValue execute_manual_trigger_node(const Node& node);
JsonValue execute_entry_node(const Node& node);
JsonValue execute_output_node(const HandleValues& handle_values);
JsonValue execute_display_node();
Result<JsonValue> execute_for_node(const HandleValues& handle_values);

// The array of every value that reached the node's "input" in the run so far, once
// nothing waits anywhere and the node has not sent from "output" yet; null
// otherwise. Sending removes the node's own entry from `waiting_nodes`.
JsonValue execute_collect_node(
    const Node& node, const std::vector<EdgeValue>& edge_values, WaitingNodes& waiting_nodes);

} // namespace fenmarlo
