#pragma once

// The page's run commands. Each body is one document step on "flow-store".

#include <string>

#include "app/app_handle.h"
#include "store/records.h"
#include "base/result.h"
#include "store/stored_document.h"

namespace fenmarlo {

// Stores a new run of the flow that holds `node_id`, starts its execution detached
// on the application's runtime and gives the run id at once.
Result<std::string> create_run_from_node(const std::string& node_id, const AppHandlePtr& app);
// The stored run; its reply text is the command's answer.
Result<StoredRunPtr> get_run(const std::string& run_id, const AppHandlePtr& app);
// The stored run of the flow with the greatest created_at text; its reply text is
// the command's answer.
Result<StoredRunPtr> get_latest_run(const std::string& flow_id, const AppHandlePtr& app);
// Removes the run; an unknown id removes nothing and is no error.
Result<void> delete_run(const std::string& run_id, const AppHandlePtr& app);

} // namespace fenmarlo
