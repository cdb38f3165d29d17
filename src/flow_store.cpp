/*
 * Reads and changes flows and servers in the stored FlowStore document. Reads use read_document
 * and work on the copy it returns. Every change runs inside change_document, so it is written back
 * under the same lock it was read with, and only when the lambda succeeds. Only get_flow_store
 * writes a default document, and it does so when none is stored or the stored one does not decode.
 */
#include "flow_store.h"

#include "flow_store_document.h"
#include "uuid.h"

namespace fenmarlo {

Result<FlowStore> get_flow_store(AppHandle& app)
{
    auto lock = TRY(DocumentLock::acquire(app));
    if (auto value = lock.get()) {
        // Decoded under the lock: a document that does not read is replaced in
        // the same step.
        if (auto document = FlowStore::from_json_value(std::move(*value)))
            return document;
    }
    // Reached both when nothing is stored and when the stored value does not decode. In either
    // case the default is written before it is returned.
    FlowStore document = FlowStore::make_default();
    lock.set(document.to_json_value());
    return document;
}

Result<Flow> get_flow(const std::string& flow_id, AppHandle& app)
{
    auto document = TRY(read_document(app));
    auto it = document.flows.find(flow_id);
    if (it == document.flows.end())
        return make_error("Flow not found");
    return std::move(it->second);
}

Result<std::string> create_flow(const std::string& name, AppHandle& app)
{
    return change_document(app, [&](FlowStore& document) -> Result<std::string> {
        std::string id = new_uuid_v4();
        document.flows[id] = Flow{.name = name, .nodes = {}, .edges = {}};
        return id;
    });
}

Result<void> update_flow(const std::string& flow_id, Flow flow, AppHandle& app)
{
    return change_document(app, [&](FlowStore& document) -> Result<void> {
        // operator[] adds a flow under an id that is not there yet instead of failing, so an
        // update can also create a flow.
        document.flows[flow_id] = std::move(flow);
        return {};
    });
}

Result<void> delete_flow(const std::string& flow_id, AppHandle& app)
{
    return change_document(app, [&](FlowStore& document) -> Result<void> {
        // Erasing an id that is not there still succeeds, and the unchanged document is written
        // back.
        document.flows.erase(flow_id);
        return {};
    });
}

Result<Server> get_server(const std::string& server_id, AppHandle& app)
{
    auto document = TRY(read_document(app));
    auto it = document.servers.find(server_id);
    if (it == document.servers.end())
        return make_error("Server not found");
    return std::move(it->second);
}

Result<std::string> create_server(const std::string& name, AppHandle& app)
{
    return change_document(app, [&](FlowStore& document) -> Result<std::string> {
        std::string id = new_uuid_v4();
        document.servers[id] = Server{.name = name, .command = {}, .args = {}, .env = {}, .tools = std::nullopt};
        return id;
    });
}

Result<void> update_server(const std::string& server_id, Server server, AppHandle& app)
{
    return change_document(app, [&](FlowStore& document) -> Result<void> {
        auto stored = document.servers.find(server_id);
        // The editor's form sends no tools: the listed ones stay.
        if (!server.tools && stored != document.servers.end())
            server.tools = std::move(stored->second.tools);
        document.servers[server_id] = std::move(server);
        return {};
    });
}

Result<void> delete_server(const std::string& server_id, AppHandle& app)
{
    return change_document(app, [&](FlowStore& document) -> Result<void> {
        document.servers.erase(server_id);
        return {};
    });
}

} // namespace fenmarlo
