/*
 * Creates, reads and deletes runs in the flow-store document. Creating finds the flow that holds a
 * node, stores a new run through change_document, and only then hands run_flow_task to the
 * runtime. The reads work on the document that read_document returns and move the found run out of
 * it.
 */
#include "run_commands.h"

#include "flow_executor.h"
#include "flow_store_document.h"
#include "task_runtime.h"
#include "utc_time.h"
#include "uuid.h"

namespace fenmarlo {

namespace {

// Scans every flow and node, and returns the first flow in the map's order that holds the id. The
// pointer points into `document` and is valid only while that document lives.
const std::string* flow_holding_node(const FlowStore& document, const std::string& node_id)
{
    for (const auto& [flow_id, flow] : document.flows) {
        for (const auto& node : flow.nodes) {
            if (node.id == node_id)
                return &flow_id;
        }
    }
    return nullptr;
}

} // namespace

Result<std::string> create_run_from_node(const std::string& node_id, const AppHandlePtr& app)
{
    auto created = change_document(*app, [&](FlowStore& document) -> Result<Run> {
        const std::string* flow_id = flow_holding_node(document, node_id);
        if (!flow_id)
            return make_error("Node not found in any flow");
        // A new run has a fresh random id, its flow, the creation time as RFC 3339 text and no
        // edge values yet.
        Run run{.id = new_uuid_v4(), .flow_id = *flow_id, .created_at = utc_now_rfc3339(), .edge_values = {}};
        document.runs.insert_or_assign(run.id, run);
        return run;
    });
    if (!created.ok())
        return std::move(created).take_error();
    // Started after the document step, so the execution finds the run stored.
    app->runtime().spawn_execution(
        [app, flow_id = created->flow_id, run_id = created->id, node_id] {
            return run_flow_task(app, flow_id, run_id, node_id);
        });
    return created->id;
}

Result<Run> get_run(const std::string& run_id, const AppHandlePtr& app)
{
    auto document = TRY(read_document(*app));
    auto found = document.runs.find(run_id);
    if (found == document.runs.end())
        return make_error("Run not found");
    // `document` is this function's own local, so moving the run out of it leaves nothing else
    // without its data.
    return std::move(found->second);
}

Result<Run> get_latest_run(const std::string& flow_id, const AppHandlePtr& app)
{
    auto document = TRY(read_document(*app));
    Run* latest = nullptr;
    for (auto& [id, run] : document.runs) {
        // Byte-wise text order; of equal times the one met last wins.
        if (run.flow_id == flow_id && (!latest || run.created_at >= latest->created_at))
            latest = &run;
    }
    if (!latest)
        return make_error("No runs found for this flow");
    return std::move(*latest);
}

Result<void> delete_run(const std::string& run_id, const AppHandlePtr& app)
{
    // Written also when nothing was removed.
    return change_document(*app, [&](FlowStore& document) -> Result<void> {
        document.runs.erase(run_id);
        return {};
    });
}

} // namespace fenmarlo
