/*
 * Implements the run commands. Creating a run searches every flow's node ids inside one document
 * step and stores an empty run stamped with the current UTC time. Only after that step succeeds
 * does it spawn the flow's execution on the application's runtime. The other commands read the
 * document or remove a run directly.
 */
#include "commands/run_commands.h"

#include "engine/flow_executor.h"
#include "store/flow_store_document.h"
#include "base/task_runtime.h"
#include "base/utc_time.h"
#include "base/uuid.h"

namespace fenmarlo {

namespace {

// A linear search over flows in the document's entry order; when several flows list the node, the
// first one wins. The pointer refers into the given document, so it is used only inside the step.
const std::string* flow_holding_node(const StoredDocument& document, const std::string& node_id)
{
    for (const auto& flow : document.flows().entries()) {
        for (const auto& id : flow->record.node_ids) {
            if (id == node_id)
                return &flow->id;
        }
    }
    return nullptr;
}

} // namespace

Result<std::string> create_run_from_node(const std::string& node_id, const AppHandlePtr& app)
{
    auto created = change_document(*app, [&](DocumentChange& change) -> Result<StoredRunPtr> {
        const std::string* flow_id = flow_holding_node(change.document(), node_id);
        if (!flow_id)
            return make_error("Node not found in any flow");
        // The run starts with no edge values and no error; the execution fills them in and stores
        // the run again at its end.
        Run run{
            .id = new_uuid_v4(), .flow_id = *flow_id, .created_at = utc_now_rfc3339(), .edge_values = {}, .error = {}};
        auto stored = make_stored_run(run.id, run);
        change.put_run(stored);
        return stored;
    });
    if (!created.ok())
        return std::move(created).take_error();
    // Started after the document step, so the execution finds the run stored.
    const StoredRun& run = *created.value();
    // The lambda takes copies of the ids and shares the application pointer, because it outlives
    // this call and the stored run it reads from.
    app->runtime().spawn_execution([app, flow_id = run.record.flow_id, run_id = run.id, node_id] {
        return run_flow_task(app, flow_id, run_id, node_id);
    });
    return run.id;
}

Result<StoredRunPtr> get_run(const std::string& run_id, const AppHandlePtr& app)
{
    auto document = TRY(read_document(*app));
    auto run = document->runs().find(run_id);
    if (!run)
        return make_error("Run not found");
    return run;
}

Result<StoredRunPtr> get_latest_run(const std::string& flow_id, const AppHandlePtr& app)
{
    auto document = TRY(read_document(*app));
    // Points into the snapshot's entries, which the local document keeps alive until the copy made
    // at the return.
    const StoredRunPtr* latest = nullptr;
    for (const auto& run : document->runs().entries()) {
        // Byte-wise text order; of equal times the one met last wins.
        if (run->record.flow_id == flow_id && (!latest || run->record.created_at >= (*latest)->record.created_at))
            latest = &run;
    }
    // Also reached for an unknown flow id, since then no run matches.
    if (!latest)
        return make_error("No runs found for this flow");
    return *latest;
}

Result<void> delete_run(const std::string& run_id, const AppHandlePtr& app)
{
    // Written also when nothing was removed.
    return change_document(*app, [&](DocumentChange& change) -> Result<void> {
        change.remove_run(run_id);
        return {};
    });
}

} // namespace fenmarlo
