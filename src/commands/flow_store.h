#pragma once

// The bodies of the page's commands on flows and tool servers. Each takes one
// document step and fails with the texts the page shows: the store service's
// own, "Store not found", the record reader's, or the command's not-found text.

#include <string>

#include "app/app_handle.h"
#include "store/records.h"
#include "store/stored_document.h"

namespace fenmarlo {

// The reading commands give the stored records themselves, whose reply texts are
// the answers.

// The whole document; a missing or unreadable one is replaced by the default,
// which is stored and answered.
Result<DocumentSnapshot> get_flow_store(AppHandle& app);

Result<StoredFlowPtr> get_flow(const std::string& flow_id, AppHandle& app);
// Answers the new flow's id.
Result<std::string> create_flow(const std::string& name, AppHandle& app);
// Stores `flow` under `flow_id`, replacing or adding it.
Result<void> update_flow(const std::string& flow_id, Flow flow, AppHandle& app);
// Writes the document also when there was no such flow; the flow's runs stay.
Result<void> delete_flow(const std::string& flow_id, AppHandle& app);

Result<StoredServerPtr> get_server(const std::string& server_id, AppHandle& app);
// Answers the new server's id.
Result<std::string> create_server(const std::string& name, AppHandle& app);
// Stores `server` under `server_id`; a server without tools keeps the tools
// already listed for that id.
Result<void> update_server(const std::string& server_id, Server server, AppHandle& app);
// Writes the document also when there was no such server.
Result<void> delete_server(const std::string& server_id, AppHandle& app);

} // namespace fenmarlo
