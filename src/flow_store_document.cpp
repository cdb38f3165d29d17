/*
 * Implements the locked store step. DocumentLock opens the store and takes its document mutex.
 * read_document copies the value out and unlocks before decoding. DocumentStep keeps the lock from
 * begin until commit or its own destruction, so a step dropped without commit writes nothing.
 */
#include "flow_store_document.h"

namespace fenmarlo {

DocumentLock::DocumentLock(KvStoreOpened opened)
    : m_opened(std::move(opened)), m_lock(m_opened.store->document_mutex())
{
}

Result<DocumentLock> DocumentLock::acquire(AppHandle& app)
{
    auto opened = TRY(app.kv_store_open(store_file_name));
    return DocumentLock(std::move(opened));
}

std::optional<JsonValue> DocumentLock::get() const
{
    return m_opened.store->get(store_document_key);
}

void DocumentLock::set(JsonValue document)
{
    m_opened.store->set(store_document_key, std::move(document));
}

namespace {

Result<JsonValue> stored_document(const DocumentLock& lock)
{
    auto value = lock.get();
    if (!value)
        return make_error("Store not found");
    return std::move(*value);
}

} // namespace

Result<FlowStore> read_document(AppHandle& app)
{
    auto lock = TRY(DocumentLock::acquire(app));
    auto value = TRY(stored_document(lock));
    // Unlocking here lets other steps go on while this one decodes its copy; the later destructor
    // does not unlock a second time.
    lock.release();
    return FlowStore::from_json_value(std::move(value));
}

DocumentStep::DocumentStep(DocumentLock lock, FlowStore document)
    : m_lock(std::move(lock)), m_document(std::move(document))
{
}

Result<DocumentStep> DocumentStep::begin(AppHandle& app)
{
    auto lock = TRY(DocumentLock::acquire(app));
    auto value = TRY(stored_document(lock));
    auto document = TRY(FlowStore::from_json_value(std::move(value)));
    return DocumentStep(std::move(lock), std::move(document));
}

void DocumentStep::commit()
{
    m_lock.set(m_document.to_json_value());
    m_lock.release();
}

} // namespace fenmarlo
