#pragma once

// The handle to the running application that every command receives and that
// background work keeps. The desktop shell implements it with the real window; the
// headless driver and the tests implement it in a few lines.

#include <memory>
#include <string_view>

#include "base/event_payload.h"
#include "kvstore/kv_store.h"
#include "base/result.h"

namespace fenmarlo {

class TaskRuntime;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The one in-memory store of `file_name` in the application data directory.
    virtual Result<KvStoreOpened> kv_store_open(std::string_view file_name) = 0;

    // Sends an event with a JSON payload to the page; a plain text converts to a
    // payload. Events with the same non-empty coalesce key that the page has not
    // taken yet may be replaced by the newest one (each run event carries the whole
    // run, so nothing is lost), and a replaced payload is never read.
    virtual Result<void> emit_event(std::string_view name, EventPayload payload, std::string_view coalesce_key) = 0;

    // A blocking question with OK and Cancel; true when OK was chosen.
    virtual bool ask_ok_cancel(std::string_view title, std::string_view message) = 0;

    // Asks the application to end once the current step has returned; the first
    // request decides the exit status.
    virtual void request_exit(int status) = 0;

    // The shared task runtime of the commands and executions.
    virtual TaskRuntime& runtime() = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

} // namespace fenmarlo
