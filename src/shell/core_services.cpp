#include "core_services.h"

#include "store/flow_store_document.h"
#include "kvstore/kv_store.h"
#include "commands/command_dispatcher.h"
#include "store/store_init.h"
#include "base/task_runtime.h"

namespace fenmarlo::shell {

namespace {

class CoreStoreService final : public StoreService {
public:
    CoreStoreService(std::optional<std::filesystem::path> data_dir, KvStoreServiceOptions options)
        : m_data_dir(std::move(data_dir)), m_service(with_document_reader(with_reports(std::move(options))))
    {
    }

    Result<KvStoreOpened> open(std::string_view file_name) override
    {
        if (m_data_dir)
            return m_service.open(*m_data_dir / file_name);
        auto directory = TRY(application_data_directory());
        return m_service.open(directory / file_name);
    }

    Result<void> save_pending() override { return m_service.flush(); }

    void report_saves_to(StoreSaveReports reports) override
    {
        std::lock_guard lock(m_reports_mutex);
        m_reports = std::move(reports);
    }

private:
    // The service is made before the shell that takes its reports.
    KvStoreServiceOptions with_reports(KvStoreServiceOptions options)
    {
        options.on_save_failed = [this](std::string_view reason) {
            std::lock_guard lock(m_reports_mutex);
            if (m_reports.failed)
                m_reports.failed(reason);
        };
        options.on_save_recovered = [this] {
            std::lock_guard lock(m_reports_mutex);
            if (m_reports.recovered)
                m_reports.recovered();
        };
        return options;
    }

    std::optional<std::filesystem::path> m_data_dir;
    std::mutex m_reports_mutex;
    StoreSaveReports m_reports;
    // Last: it saves while it ends, and reports through the members above.
    KvStoreService m_service;
};

} // namespace

std::shared_ptr<StoreService> core_store_service(
    std::optional<std::filesystem::path> data_dir, KvStoreServiceOptions options)
{
    return std::make_shared<CoreStoreService>(std::move(data_dir), options);
}

StartupParts core_startup_parts()
{
    StartupParts parts;
    parts.store = core_store_service();
    parts.store_init = [](AppHandlePtr app) { initialize_store(*app); };
    parts.commands = dispatch_command;
    parts.runtime = std::make_shared<TaskRuntime>();
    return parts;
}

} // namespace fenmarlo::shell
