#include "run_commands.h"

#include "flow_executor.h"
#include "task_runtime.h"
#include "utc_time.h"
#include "uuid.h"

namespace fenmarlo {

namespace {

// The document steps of the run commands: one lock from get to set.
constexpr std::string_view document_key = "flow-store";

template <typename Step>
auto document_step(const AppHandlePtr& app, Step step) -> decltype(step(std::declval<FlowStore&>(), std::declval<KvStore&>()))
{
    auto opened = app->kv_store_open("store.json");
    if (!opened.ok())
        return std::move(opened).take_error();
    KvStore& store = *opened->store;
    std::lock_guard lock(store.document_mutex());
    auto value = store.get(document_key);
    if (!value)
        return make_error("Store not found");
    auto document = FlowStore::from_json_value(std::move(*value));
    if (!document.ok())
        return std::move(document).take_error();
    return step(document.value(), store);
}

void write_document(KvStore& store, const FlowStore& document)
{
    store.set(document_key, document.to_json_value());
}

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
    auto created = document_step(app, [&](FlowStore& document, KvStore& store) -> Result<Run> {
        const std::string* flow_id = flow_holding_node(document, node_id);
        if (!flow_id)
            return make_error("Node not found in any flow");
        Run run{.id = new_uuid_v4(), .flow_id = *flow_id, .created_at = utc_now_rfc3339(), .edge_values = {}};
        document.runs.insert_or_assign(run.id, run);
        write_document(store, document);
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
    return document_step(app, [&](FlowStore& document, KvStore&) -> Result<Run> {
        auto found = document.runs.find(run_id);
        if (found == document.runs.end())
            return make_error("Run not found");
        return std::move(found->second);
    });
}

Result<Run> get_latest_run(const std::string& flow_id, const AppHandlePtr& app)
{
    return document_step(app, [&](FlowStore& document, KvStore&) -> Result<Run> {
        Run* latest = nullptr;
        for (auto& [id, run] : document.runs) {
            // Byte-wise text order; of equal times the one met last wins.
            if (run.flow_id == flow_id && (!latest || run.created_at >= latest->created_at))
                latest = &run;
        }
        if (!latest)
            return make_error("No runs found for this flow");
        return std::move(*latest);
    });
}

Result<void> delete_run(const std::string& run_id, const AppHandlePtr& app)
{
    return document_step(app, [&](FlowStore& document, KvStore& store) -> Result<void> {
        document.runs.erase(run_id);
        write_document(store, document);
        return {};
    });
}

} // namespace fenmarlo
