/*
 * Implements the page's flow and tool-server commands on the stored document. Reads go through
 * read_document and look one record up by id, failing with the command's not-found text. Writes
 * run a single change_document step whose callback puts or removes one record. Creating a record
 * makes a fresh v4 id and an empty record before the step, and answers that id once the step
 * succeeds. get_flow_store alone takes the document lock itself, so that it can store the default
 * document in the same step that found none readable.
 */
#include "commands/flow_store.h"

#include "store/flow_store_document.h"
#include "base/uuid.h"

namespace fenmarlo {

Result<DocumentSnapshot> get_flow_store(AppHandle& app)
{
    auto lock = TRY(DocumentLock::acquire(app));
    // Decoded under the lock: a document that does not read is replaced in the
    // same step.
    if (auto document = lock.document())
        return document;
    // The default is stored before it is answered, so a later read finds the same document instead
    // of making another default.
    DocumentSnapshot document = default_document();
    lock.set(document);
    return document;
}

Result<StoredFlowPtr> get_flow(const std::string& flow_id, AppHandle& app)
{
    auto document = TRY(read_document(app));
    // A missing id gives a null pointer, which becomes the "Flow not found" error below.
    auto flow = document->flows().find(flow_id);
    if (!flow)
        return make_error("Flow not found");
    return flow;
}

Result<std::string> create_flow(const std::string& name, AppHandle& app)
{
    std::string id = new_uuid_v4();
    // The record is built outside the step, so the callback only inserts it; the same id is both
    // the record's key and the answer.
    auto flow = make_stored_flow(id, Flow{.name = name, .nodes = {}, .edges = {}});
    return change_document(app, [&](DocumentChange& change) -> Result<std::string> {
        change.put_flow(std::move(flow));
        return id;
    });
}

Result<void> update_flow(const std::string& flow_id, Flow flow, AppHandle& app)
{
    // Its texts are made before the step: the step itself only puts it in.
    auto stored = make_stored_flow(flow_id, std::move(flow));
    return change_document(app, [&](DocumentChange& change) -> Result<void> {
        change.put_flow(std::move(stored));
        return {};
    });
}

Result<void> delete_flow(const std::string& flow_id, AppHandle& app)
{
    return change_document(app, [&](DocumentChange& change) -> Result<void> {
        change.remove_flow(flow_id);
        return {};
    });
}

Result<StoredServerPtr> get_server(const std::string& server_id, AppHandle& app)
{
    auto document = TRY(read_document(app));
    auto server = document->servers().find(server_id);
    if (!server)
        return make_error("Server not found");
    return server;
}

Result<std::string> create_server(const std::string& name, AppHandle& app)
{
    std::string id = new_uuid_v4();
    auto server =
        make_stored_server(id, Server{.name = name, .command = {}, .args = {}, .env = {}, .tools = std::nullopt});
    return change_document(app, [&](DocumentChange& change) -> Result<std::string> {
        change.put_server(std::move(server));
        return id;
    });
}

Result<void> update_server(const std::string& server_id, Server server, AppHandle& app)
{
    return change_document(app, [&](DocumentChange& change) -> Result<void> {
        // The editor's form sends no tools: the listed ones stay.
        if (!server.tools) {
            // Looked up inside the step, so the tools kept are the ones stored at this moment,
            // including any written by a listing that finished after the editor read the server.
            if (auto stored = change.document().servers().find(server_id))
                server.tools = stored->record.tools;
        }
        // The tools are also left empty when the id is not yet stored.
        change.put_server(make_stored_server(server_id, std::move(server)));
        return {};
    });
}

Result<void> delete_server(const std::string& server_id, AppHandle& app)
{
    return change_document(app, [&](DocumentChange& change) -> Result<void> {
        change.remove_server(server_id);
        return {};
    });
}

} // namespace fenmarlo
