#include "engine/flow_executor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/console.h"
#include "store/flow_store_document.h"
#include "store/records.h"
#include "engine/js_engine.h"
#include "engine/run_event_text.h"
#include "engine/script_nodes.h"
#include "engine/tool_node.h"
#include "tools/mcp_client.h"
#include "base/utc_time.h"
#include "engine/value_nodes.h"

namespace fenmarlo {

namespace {

constexpr std::string_view run_event_name = "run-state-changed";
constexpr std::string_view run_failed_event_name = "run-failed";

enum class SendKind { single, item };

// What a node executor may read: the node, the combination it runs with, and the
// execution's state (the collect node reads the run and the waiting nodes).
struct NodeInput {
    const Node& node;
    const HandleValues& handle_values;
    const std::vector<EdgeValue>& edge_values;
    WaitingNodes& waiting_nodes;
};

// How a node's output goes over its outgoing edges.
enum class Routing {
    single, // the output, as one value over every edge
    collect, // an array, as one value over every edge; anything else over none
    condition, // null, over the edges of the outcome's handle and of other handles
    items, // each element of the array, as an item over every edge in turn
};

constexpr std::string_view tool_node_type = "mcpServerToolUseNode";

struct NodeType {
    std::string_view type;
    // Null for the tool node, the one executor that suspends: it waits for its
    // server.
    Result<JsonValue> (*execute_now)(const NodeInput&);
    Routing routing;
};

// One row per node type; a type not in the table fails the run.
const NodeType node_types[] = {
    {"evalNode", [](const NodeInput& in) { return execute_eval_node(in.node, in.handle_values); }, Routing::single},
    {"ifNode", [](const NodeInput& in) { return execute_if_node(in.node, in.handle_values); }, Routing::condition},
    {"manualTriggerNode", [](const NodeInput& in) { return Result<JsonValue>(execute_manual_trigger_node(in.node)); },
        Routing::single},
    {"entryNode", [](const NodeInput& in) { return Result<JsonValue>(execute_entry_node(in.node)); }, Routing::single},
    {"outputNode", [](const NodeInput& in) { return Result<JsonValue>(execute_output_node(in.handle_values)); },
        Routing::single},
    {"displayNode", [](const NodeInput&) { return Result<JsonValue>(execute_display_node()); }, Routing::single},
    {"forNode", [](const NodeInput& in) { return execute_for_node(in.handle_values); }, Routing::items},
    {"collectNode",
        [](const NodeInput& in) {
            return Result<JsonValue>(execute_collect_node(in.node, in.edge_values, in.waiting_nodes));
        },
        Routing::collect},
    {tool_node_type, nullptr, Routing::single},
};

const NodeType* find_node_type(std::string_view type)
{
    for (const NodeType& row : node_types)
        if (row.type == type)
            return &row;
    return nullptr;
}

// The executions under way, and whether the application is ending them.
struct ExecutionsUnderWay {
    std::atomic<bool> stopping = false;
    std::mutex mutex;
    std::condition_variable none_left;
    std::size_t count = 0;

    static ExecutionsUnderWay& instance()
    {
        // Never destroyed: executions may still run while the process exits.
        static auto* executions = new ExecutionsUnderWay;
        return *executions;
    }
};

bool stopping_for_exit()
{
    return ExecutionsUnderWay::instance().stopping.load();
}

// Held for the whole of one execution, its end step included.
class ExecutionUnderWay {
public:
    ExecutionUnderWay()
    {
        auto& all = ExecutionsUnderWay::instance();
        std::lock_guard lock(all.mutex);
        ++all.count;
    }
    ~ExecutionUnderWay()
    {
        auto& all = ExecutionsUnderWay::instance();
        std::lock_guard lock(all.mutex);
        if (--all.count == 0)
            all.none_left.notify_all();
    }
    ExecutionUnderWay(const ExecutionUnderWay&) = delete;
    ExecutionUnderWay& operator=(const ExecutionUnderWay&) = delete;
};

Error cut_off_by_exit()
{
    return make_error(std::string(run_cut_off_by_exit_error));
}

std::string run_failed_payload(std::string_view run_id, std::string_view flow_id, std::string_view error)
{
    std::string payload = "{\"run_id\":";
    json_append_string(payload, run_id);
    payload += ",\"flow_id\":";
    json_append_string(payload, flow_id);
    payload += ",\"error\":";
    json_append_string(payload, error);
    payload += '}';
    return payload;
}

class FlowExecution {
public:
    explicit FlowExecution(AppHandlePtr app) : m_app(std::move(app)) {}

    Result<void> load(const std::string& flow_id, const std::string& run_id, const std::string& start_node_id);
    asio::awaitable<Result<void>> run();
    Result<void> store_run();
    // Stores the run with the values recorded so far and `error`, when the run
    // was loaded; a run that was never found has nothing to store.
    void store_failed_run(const std::string& error);

private:
    asio::awaitable<Result<void>> execute(const ExecutionNode& execution);
    Result<void> route(const Node& node, Routing routing, const JsonValue& output);
    Result<void> send(const Edge& edge, JsonValue value, std::string edge_id, SendKind kind);
    Result<void> deliver(const Edge& edge, const JsonValue& value);
    void schedule();
    void index_flow();
    void copy_servers();

    AppHandlePtr m_app;
    // The document as it stood at the start, shared with the store.
    DocumentSnapshot m_document;
    std::string m_run_id;
    // The flow as it was at the start, decoded; it does not change during the run.
    Flow m_flow;
    // The run's own copy, filled during the execution and stored at its end.
    Run m_run;
    bool m_run_loaded = false;
    std::optional<RunEventText> m_run_text;
    // Copies of the tool servers, for the tool nodes.
    std::unordered_map<std::string, Server> m_servers;

    std::vector<ExecutionNode> m_work_queue;
    WaitingNodes m_waiting_nodes;
    std::uint64_t m_sequence = 0;

    // Lookups into the flow, which does not change during the run: the first node
    // with each id, and the edges leaving and entering each node in array order.
    std::unordered_map<std::string, const Node*> m_nodes;
    std::unordered_map<std::string, std::vector<const Edge*>> m_edges_from;
    std::unordered_map<std::string, std::vector<const Edge*>> m_edges_into;
};

Result<void> FlowExecution::load(
    const std::string& flow_id, const std::string& run_id, const std::string& start_node_id)
{
    m_document = TRY(read_document(*m_app));

    auto run = m_document->runs().find(run_id);
    if (!run)
        return make_error("Run not found");
    // From here on a failure is stored with the run.
    m_run_id = run_id;
    m_run = TRY(decode_run(*run));
    m_run_loaded = true;
    auto flow = m_document->flows().find(flow_id);
    if (!flow)
        return make_error("Flow not found");
    m_flow = TRY(decode_flow(*flow));
    print_stdout("Starting flow execution for flow_id: " + flow_id);

    index_flow();
    if (!m_nodes.contains(start_node_id))
        return make_error("Start node " + start_node_id + " not found");
    copy_servers();
    m_run_text.emplace(m_run);
    m_work_queue.push_back(ExecutionNode{.node_id = start_node_id, .handle_values = {}});
    return {};
}

void FlowExecution::copy_servers()
{
    bool calls_tools = std::any_of(
        m_flow.nodes.begin(), m_flow.nodes.end(), [](const Node& node) { return node.type == tool_node_type; });
    if (!calls_tools)
        return;
    for (const auto& server : m_document->servers().entries())
        m_servers.emplace(server->id, server->record);
}

void FlowExecution::index_flow()
{
    for (const auto& node : m_flow.nodes)
        m_nodes.emplace(node.id, &node);
    for (const auto& edge : m_flow.edges) {
        m_edges_from[edge.source].push_back(&edge);
        m_edges_into[edge.target].push_back(&edge);
    }
}

asio::awaitable<Result<void>> FlowExecution::run()
{
    for (;;) {
        if (m_work_queue.empty() && m_waiting_nodes.empty())
            break;
        print_stdout("Current execution stack size: " + std::to_string(m_work_queue.size()) +
            ", Waiting nodes: " + std::to_string(m_waiting_nodes.size()));
        if (m_work_queue.empty()) {
            schedule();
            if (m_work_queue.empty()) {
                print_stdout("No more nodes to process, exiting");
                break;
            }
        }
        // Values delivered during the wave only reach waiting_nodes; the next
        // scheduling pass turns them into the next wave.
        auto wave = std::exchange(m_work_queue, {});
        for (const auto& execution : wave) {
            if (stopping_for_exit())
                co_return cut_off_by_exit();
            auto executed = co_await execute(execution);
            // An interrupted script or a tool call ended by the exit fails with
            // a text of its own; the run says what happened to it.
            if (!executed.ok())
                co_return stopping_for_exit() ? cut_off_by_exit() : executed;
        }
    }
    print_stdout("Flow execution completed");
    co_return Result<void>{};
}

Result<void> FlowExecution::store_run()
{
    // Only the run is put back, into the document as it stands now: what commands
    // changed meanwhile stays, and a run deleted meanwhile comes back. Its texts
    // are made before the step.
    auto stored = make_stored_run(m_run_id, m_run);
    return change_document(*m_app, [&](DocumentChange& change) -> Result<void> {
        change.put_run(std::move(stored));
        return {};
    });
}

void FlowExecution::store_failed_run(const std::string& error)
{
    if (!m_run_loaded)
        return;
    m_run.error = error;
    // The run's own failure is what gets reported, also when the store cannot
    // take the run now.
    (void)store_run();
}

void FlowExecution::schedule()
{
    for (auto& [node_id, state] : m_waiting_nodes) {
        if (state.pending_handles.empty())
            continue;
        for (auto& combination : generate_input_combinations(state)) {
            state.processed_combinations.insert(generate_combination_key(combination));
            m_work_queue.push_back(ExecutionNode{.node_id = node_id, .handle_values = std::move(combination)});
        }
        state.pending_handles.clear();
    }
}

asio::awaitable<Result<void>> FlowExecution::execute(const ExecutionNode& execution)
{
    print_stdout("Processing node: " + execution.node_id);
    // Always found: the start node was checked at loading, and input state is only
    // made for nodes that exist.
    const Node& node = *m_nodes.at(execution.node_id);
    print_stdout("Node type: " + node.type);

    const NodeType* type = find_node_type(node.type);
    if (!type)
        co_return make_error("Unknown node type: " + node.type);
    Result<JsonValue> output;
    if (type->execute_now)
        output = type->execute_now(NodeInput{.node = node,
            .handle_values = execution.handle_values,
            .edge_values = m_run.edge_values,
            .waiting_nodes = m_waiting_nodes});
    else
        output = co_await execute_tool_node(node, execution.handle_values, m_servers);
    if (!output.ok())
        co_return std::move(output).take_error();
    co_return route(node, type->routing, output.value());
}

Result<void> FlowExecution::route(const Node& node, Routing routing, const JsonValue& output)
{
    auto edges = m_edges_from.find(node.id);
    if (edges == m_edges_from.end())
        return {};
    for (const Edge* edge : edges->second) {
        print_stdout(
            "Processing edge from " + edge->source + " to " + edge->target + " with handle " + edge->target_handle);
        switch (routing) {
        case Routing::collect:
            if (!output.is_array()) {
                print_stdout("Skipping edge for collectNode as result is not an array");
                continue;
            }
            TRY_VOID(send(*edge, output, edge->id, SendKind::single));
            break;
        case Routing::condition: {
            // Only the JSON value true holds; an error object from the script is false.
            bool holds = output.is_boolean() && output.get<bool>();
            if ((edge->source_handle == "output_true" && !holds) || (edge->source_handle == "output_false" && holds)) {
                print_stdout("Skipping edge due to condition result");
                continue;
            }
            TRY_VOID(send(*edge, nullptr, edge->id, SendKind::single));
            break;
        }
        case Routing::items: {
            std::size_t index = 0;
            for (const auto& item : output) {
                TRY_VOID(send(*edge, item, edge->id + "-" + std::to_string(index), SendKind::item));
                ++index;
            }
            break;
        }
        case Routing::single: TRY_VOID(send(*edge, output, edge->id, SendKind::single)); break;
        }
    }
    return {};
}

Result<void> FlowExecution::send(const Edge& edge, JsonValue value, std::string edge_id, SendKind kind)
{
    // Recorded, then announced, then delivered: the page sees a value before the
    // node it feeds has run.
    auto& recorded = m_run.edge_values.emplace_back(EdgeValue{
        .edge_id = std::move(edge_id),
        .value = std::move(value),
        .timestamp = utc_now_rfc3339(),
        .sequence = m_sequence++,
        .source_node = edge.source,
        .source_handle = edge.source_handle,
        .target_node = edge.target,
        .target_handle = edge.target_handle,
    });
    m_run_text->append(recorded);
    if (kind == SendKind::single)
        TRY_VOID(m_app->emit_event(run_event_name, m_run_text->snapshot(), m_run_id));
    return deliver(edge, recorded.value);
}

Result<void> FlowExecution::deliver(const Edge& edge, const JsonValue& value)
{
    auto state = m_waiting_nodes.find(edge.target);
    if (state == m_waiting_nodes.end()) {
        if (!m_nodes.contains(edge.target))
            return make_error("Target node not found");
        NodeInputState fresh;
        fresh.node_id = edge.target;
        for (const Edge* into : m_edges_into[edge.target])
            fresh.required_handles.insert(into->target_handle);
        state = m_waiting_nodes.emplace(edge.target, std::move(fresh)).first;
    }
    state->second.input_values[edge.target_handle].push_back(value);
    state->second.pending_handles.insert(edge.target_handle);
    return {};
}

} // namespace

asio::awaitable<Result<void>> execute_flow(
    AppHandlePtr app, std::string flow_id, std::string run_id, std::string start_node_id)
{
    ExecutionUnderWay under_way;
    FlowExecution execution(std::move(app));
    Result<void> result;
    try {
        result = execution.load(flow_id, run_id, start_node_id);
        if (result.ok())
            result = co_await execution.run();
        if (result.ok())
            co_return execution.store_run();
    } catch (const std::exception& e) {
        // Only an exhausted allocator or a library fault gets here; the run still
        // ends with a readable failure instead of vanishing.
        result = make_error(e.what());
    }
    // Stored in one document step like a completed run, so the values that lead
    // up to the failure stay readable with it.
    try {
        execution.store_failed_run(result.error());
    } catch (const std::exception&) {
        // Out of memory while storing it: the failure is still reported.
    }
    co_return result;
}

bool stop_flow_executions_for_exit(std::chrono::milliseconds timeout)
{
    auto& all = ExecutionsUnderWay::instance();
    // First, so that every failure the interruptions cause is read as theirs.
    all.stopping.store(true);
    js_interrupt_for_exit();
    mcp_client_stop_all(std::string(run_cut_off_by_exit_error));
    std::unique_lock lock(all.mutex);
    return all.none_left.wait_for(lock, timeout, [&] { return all.count == 0; });
}

asio::awaitable<void> run_flow_task(AppHandlePtr app, std::string flow_id, std::string run_id, std::string node_id)
{
    auto result = co_await execute_flow(app, flow_id, run_id, std::move(node_id));
    if (result.ok())
        co_return;
    print_stderr("Error executing flow: " + result.error());
    // The stored run looks like one that simply ended; this is how the page learns
    // otherwise. Never replaced by a later event, and a page that is gone (the
    // reason the run may have failed) leaves nothing more to do.
    (void)app->emit_event(run_failed_event_name, run_failed_payload(run_id, flow_id, result.error()), "");
}

} // namespace fenmarlo
