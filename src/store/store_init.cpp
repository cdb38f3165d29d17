#include "store/store_init.h"

#include "base/console.h"
#include "store/flow_store_document.h"
#include "store/migrator.h"
#include "store/records.h"

#include <new>

namespace fenmarlo {

namespace {

constexpr const char* invalid_message = "The current store format is invalid. Would you like to reset it to default?";
constexpr const char* invalid_after_migration_message =
    "The store format is invalid after migration. Would you like to reset it to default?";

void fail(AppHandle& app, const std::string& error)
{
    print_stderr("Error initializing store: " + error);
    app.request_exit(1);
}

void write_default(DocumentLock& store)
{
    store.set(default_document());
}

void ask_reset(AppHandle& app, DocumentLock& store, const char* message)
{
    if (app.ask_ok_cancel("Reset Store", message)) {
        // The reset throws the old document away, which may be one stray byte
        // from the user's whole work: its file is kept first, or nothing is reset.
        auto backup = store.back_up_file();
        if (!backup) {
            fail(app, "The store was not reset, because it could not be backed up: " + backup.error());
            return;
        }
        print_stdout("Backed up the store to " + backup->string());
        write_default(store);
        return;
    }
    // The status of the first request wins: a declined reset ends with 0.
    app.request_exit(0);
    fail(app, "Store initialization cancelled by user");
}

std::string stored_version(const JsonValue& document)
{
    if (document.is_object()) {
        auto member = document.find("app_version");
        if (member != document.end() && member->is_string())
            return member->get<std::string>();
    }
    return "0.0.0";
}

void initialize(AppHandle& app);

} // namespace

void initialize_store(AppHandle& app)
{
    // Out of memory while the document is read, decoded or migrated says nothing
    // about the document: it fails the start, and never asks to reset the store.
    try {
        initialize(app);
    } catch (const std::bad_alloc&) {
        fail(app, "Out of memory reading the store document");
    }
}

namespace {

void initialize(AppHandle& app)
{
    // One document step, the dialog included: nothing else runs yet.
    auto locked = DocumentLock::acquire(app);
    if (!locked) {
        fail(app, locked.error());
        return;
    }
    DocumentLock& store = locked.value();
    auto registry = init_migrations();

    StoredValuePtr value = store.get();
    if (!value) {
        if (store.store_was_unreadable())
            ask_reset(app, store, invalid_message);
        else
            write_default(store);
        return;
    }
    // The store loaded a current document as records: it has been read already.
    if (auto document = std::dynamic_pointer_cast<const StoredDocument>(value);
        document && document->app_version() == store_format_version)
        return;

    // A plain value is looked at where it lies; a copy is made only to migrate it.
    JsonValue copy;
    const JsonValue* stored = &copy;
    if (auto plain = std::dynamic_pointer_cast<const JsonStoredValue>(value))
        stored = &plain->value();
    else
        copy = value->to_json_value();
    std::string version = stored_version(*stored);
    if (version == store_format_version) {
        // A document that decodes stays exactly as stored, unknown members included.
        if (!store.document_of(value))
            ask_reset(app, store, invalid_message);
        return;
    }

    print_stdout("Migrating store from version " + version + " to " + store_format_version);
    auto migrated = registry.migrate(JsonValue(*stored), version, store_format_version);
    if (!migrated) {
        fail(app, migrated.error());
        return;
    }
    auto decoded = FlowStore::from_json_value(std::move(migrated).value());
    if (!decoded) {
        ask_reset(app, store, invalid_after_migration_message);
        return;
    }
    decoded->app_version = store_format_version;
    store.set(StoredDocument::from_flow_store(std::move(decoded).value()));
}

} // namespace

} // namespace fenmarlo
