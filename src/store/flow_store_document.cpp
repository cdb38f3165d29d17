#include "store/flow_store_document.h"

#include <atomic>

namespace fenmarlo {

namespace {

std::atomic<DocumentStepObserver*> step_observer{nullptr};

} // namespace

void set_document_step_observer(DocumentStepObserver* observer)
{
    step_observer.store(observer);
}

KvStoreServiceOptions with_document_reader(KvStoreServiceOptions options)
{
    options.value_readers.insert_or_assign(std::string(store_document_key), read_stored_document);
    return options;
}

DocumentSnapshot default_document()
{
    return StoredDocument::from_flow_store(FlowStore::make_default());
}

DocumentLock::DocumentLock(KvStoreOpened opened)
    : m_opened(std::move(opened)), m_lock(m_opened.store->document_mutex(), std::try_to_lock)
{
    if (m_lock.owns_lock())
        return;
    if (auto* observer = step_observer.load())
        observer->waiting_for_lock();
    m_lock.lock();
}

Result<DocumentLock> DocumentLock::acquire(AppHandle& app)
{
    auto opened = TRY(app.kv_store_open(store_file_name));
    return DocumentLock(std::move(opened));
}

StoredValuePtr DocumentLock::get() const
{
    return m_opened.store->get_value(store_document_key);
}

Result<DocumentSnapshot> DocumentLock::document() const
{
    return document_of(get());
}

Result<DocumentSnapshot> DocumentLock::document_of(const StoredValuePtr& value) const
{
    if (!value)
        return make_error("Store not found");
    if (auto document = std::dynamic_pointer_cast<const StoredDocument>(value))
        return document;
    // The decoded document takes the plain value's place, so later steps do not
    // decode it again; it reads and writes as the plain value did until a step
    // changes it. Only while that value is still the one stored: no lock needed.
    auto decoded = TRY(StoredDocument::decode(value));
    m_opened.store->substitute(store_document_key, value, decoded);
    return decoded;
}

void DocumentLock::set(DocumentSnapshot document)
{
    if (auto* observer = step_observer.load())
        observer->setting();
    m_opened.store->set_value(store_document_key, std::move(document));
}

Result<DocumentSnapshot> read_document(AppHandle& app)
{
    auto lock = TRY(DocumentLock::acquire(app));
    StoredValuePtr value = lock.get();
    lock.release();
    return lock.document_of(value);
}

} // namespace fenmarlo
