#pragma once

// The document step: every reader and writer of the FlowStore document (commands,
// the tool listing, flow executions, the store initialisation) gets "flow-store"
// and, when it changes the document, sets it back while holding the document's one
// lock, so no change of another step falls in between and is lost.
//
// A step never waits for a tool server, a dialog or another step while it holds
// the lock (the store initialisation excepted: it runs before anything else).

#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "app_handle.h"
#include "records.h"

namespace fenmarlo {

inline constexpr std::string_view store_file_name = "store.json";
inline constexpr std::string_view store_document_key = "flow-store";

// The open store with its document lock held; released when it goes away.
class DocumentLock {
public:
    // Opens "store.json" through the application and takes the lock; fails with
    // the store service's text.
    static Result<DocumentLock> acquire(AppHandle& app);

    // The first open of the process found a file it could not read.
    bool store_was_unreadable() const { return m_opened.unreadable; }

    std::optional<JsonValue> get() const;
    void set(JsonValue document);
    // The store service's copy of the store file, made before the document is
    // replaced by one that drops what it held.
    Result<std::filesystem::path> back_up_file() { return m_opened.store->back_up_file(); }
    void release() { m_lock.unlock(); }

private:
    explicit DocumentLock(KvStoreOpened opened);

    KvStoreOpened m_opened;
    std::unique_lock<std::mutex> m_lock;
};

// A reading step: the document as it stands, decoded after the lock is released.
// Fails with the store service's text, "Store not found" or the reader's text.
Result<FlowStore> read_document(AppHandle& app);

// A changing step, with the errors of read_document.
class DocumentStep {
public:
    static Result<DocumentStep> begin(AppHandle& app);

    FlowStore& document() { return m_document; }

    // Sets the whole document and ends the step.
    void commit();

private:
    DocumentStep(DocumentLock lock, FlowStore document);

    DocumentLock m_lock;
    FlowStore m_document;
};

// Runs `change` on the document in one step and writes the document only when the
// change succeeded. `change` takes FlowStore& and returns a Result.
template <typename Change>
auto change_document(AppHandle& app, Change&& change) -> std::invoke_result_t<Change, FlowStore&>
{
    auto step = TRY(DocumentStep::begin(app));
    auto result = change(step.document());
    if (result.ok())
        step.commit();
    return result;
}

} // namespace fenmarlo
