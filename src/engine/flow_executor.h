#pragma once

// Runs one stored flow for one run, from one node, in waves: every queued execution
// runs in queue order, its output travels over the node's outgoing edges into the
// receiving nodes' input bookkeeping, and when the queue is empty each node with
// new input is queued once for every input combination it has not had yet. Every
// value that crosses an edge is recorded in the run and, unless it is an item of a
// split array, announced with the event "run-state-changed".

#include <asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/app_handle.h"
#include "json/json.h"
#include "engine/node_io.h"
#include "base/result.h"

namespace fenmarlo {

// One queued execution of a node: one value per target handle (empty for the start
// node).
struct ExecutionNode {
    std::string node_id;
    HandleValues handle_values;
};

// What one node has received during one execution.
struct NodeInputState {
    std::string node_id;
    // Every value delivered to each target handle, in delivery order; a value
    // delivered twice is kept twice. Keys in byte order.
    std::map<std::string, std::vector<JsonValue>> input_values;
    // Handles that received a value since the node was last scheduled.
    std::set<std::string> pending_handles;
    // The target handle of every edge that ends at the node, fixed at creation.
    std::set<std::string> required_handles;
    // Keys (generate_combination_key) of the combinations already queued.
    std::unordered_set<std::string> processed_combinations;
};

using WaitingNodes = std::unordered_map<std::string, NodeInputState>;

// Every combination of one value per handle that has not been processed yet: the
// handles in byte order, the first varying slowest, values in delivery order. Empty
// while a required handle has no value.
std::vector<HandleValues> generate_input_combinations(const NodeInputState& state);

// The canonical text of a combination: [["handle",value],...] in handle byte order,
// compact. Equal combinations give equal keys.
std::string generate_combination_key(const HandleValues& combination);

// Loads the store once, runs the flow of `flow_id` for the run `run_id` from
// `start_node_id`, then stores the completed run in one document step that writes
// no other record. The first failure ends the execution with its text; once the
// run was found, the run is stored the same way with the values recorded up to the
// failure and `error` set to that text.
asio::awaitable<Result<void>> execute_flow(
    AppHandlePtr app, std::string flow_id, std::string run_id, std::string start_node_id);

// What a run cut off by the end of the application is stored with.
inline constexpr std::string_view run_cut_off_by_exit_error = "The application was closed before the run finished";

// For the end of the application: every execution still running stops at its
// next step (a script is interrupted, a tool call fails at once, no other node
// starts) and is stored as a failed run, with the values recorded up to then and
// run_cut_off_by_exit_error; an execution that starts later stops the same way
// before its first node. Waits until every execution under way has stored its
// run, at most `timeout`; true when all have. There is no way back.
bool stop_flow_executions_for_exit(std::chrono::milliseconds timeout);

// The detached task of a new run: awaits execute_flow; when it fails, writes
// "Error executing flow: <text>" to standard error and emits the event
// "run-failed" with {"run_id", "flow_id", "error": <text>}.
asio::awaitable<void> run_flow_task(AppHandlePtr app, std::string flow_id, std::string run_id, std::string node_id);

} // namespace fenmarlo
