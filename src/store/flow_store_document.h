#pragma once

// The document step: every reader and writer of the FlowStore document (commands,
// the tool listing, flow executions, the store initialisation) gets "flow-store"
// and, when it changes the document, sets it back while holding the document's one
// lock, so no change of another step falls in between and is lost.
//
// The document is held decoded and shared (stored_document.h): a reading step
// takes the document as it stands without copying it, and a changing step sets a
// new one that shares every record it did not change. A plain JSON value under
// the key (one the file held in a form the store does not write, or one a test
// set) is decoded by the first step that meets it and then used decoded.
//
// A step never waits for a tool server, a dialog or another step while it holds
// the lock (the store initialisation excepted: it runs before anything else).

#include <mutex>
#include <string_view>
#include <type_traits>

#include "app/app_handle.h"
#include "store/stored_document.h"

namespace fenmarlo {

inline constexpr std::string_view store_file_name = "store.json";
inline constexpr std::string_view store_document_key = "flow-store";

// A test's hold on document steps: it stops a step at a chosen point and lets
// another step meet it there, so an interleaving is certain rather than likely.
// The program installs none.
class DocumentStepObserver {
public:
    virtual ~DocumentStepObserver() = default;
    // A step found the document lock held by another step and is about to wait.
    virtual void waiting_for_lock() = 0;
    // A step holds the lock and is about to set the document it changed.
    virtual void setting() = 0;
};

// Installs `observer` for every document step of the process; null removes it.
// The observer must outlive every step that may still call it.
void set_document_step_observer(DocumentStepObserver* observer);

// The store options that let the store load "flow-store" record by record.
KvStoreServiceOptions with_document_reader(KvStoreServiceOptions options);

// The default document: app_version "0.0.5", no flows, servers or runs.
DocumentSnapshot default_document();

// The open store with its document lock held; released when it goes away.
class DocumentLock {
public:
    // Opens "store.json" through the application and takes the lock; fails with
    // the store service's text.
    static Result<DocumentLock> acquire(AppHandle& app);

    // The first open of the process found a file it could not read.
    bool store_was_unreadable() const { return m_opened.unreadable; }

    // What "flow-store" holds, as it is; null when nothing.
    StoredValuePtr get() const;
    // The document: "Store not found" when nothing is stored, the reader's text
    // when the stored value does not read as a FlowStore.
    Result<DocumentSnapshot> document() const;
    // The same for a value got before (also after the lock is released).
    Result<DocumentSnapshot> document_of(const StoredValuePtr& value) const;
    void set(DocumentSnapshot document);
    // The store service's copy of the store file, made before the document is
    // replaced by one that drops what it held.
    Result<std::filesystem::path> back_up_file() { return m_opened.store->back_up_file(); }
    void release() { m_lock.unlock(); }

private:
    explicit DocumentLock(KvStoreOpened opened);

    KvStoreOpened m_opened;
    std::unique_lock<std::mutex> m_lock;
};

// A reading step: the document as it stands, with the errors of
// DocumentLock::document (and the store service's text).
Result<DocumentSnapshot> read_document(AppHandle& app);

// Runs `change` on the document in one step and sets the changed document only
// when the change succeeded; a failed change leaves the document as it was.
// `change` takes DocumentChange& and returns a Result.
template <typename Change>
auto change_document(AppHandle& app, Change&& change) -> std::invoke_result_t<Change, DocumentChange&>
{
    auto lock = TRY(DocumentLock::acquire(app));
    DocumentChange step(TRY(lock.document()));
    auto result = change(step);
    if (result.ok())
        lock.set(step.result());
    return result;
}

} // namespace fenmarlo
