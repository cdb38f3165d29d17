#include "core_services.h"

#include "store/flow_store_document.h"
#include "kvstore/kv_store.h"
#include "commands/command_dispatcher.h"
#include "engine/flow_executor.h"
#include "store/store_init.h"
#include "base/task_runtime.h"
#include "base/console.h"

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

void stop_core_work()
{
    // An interrupted run is stored at its next step, which takes moments; this
    // only bounds an exit that a run cannot keep from happening.
    constexpr std::chrono::seconds wait_for_runs{5};
    if (!stop_flow_executions_for_exit(wait_for_runs))
        print_stderr("A run did not stop in time and is stored as it was");
}

StartupParts core_startup_parts()
{
    StartupParts parts;
    parts.store = core_store_service();
    parts.store_init = [](AppHandlePtr app) { initialize_store(*app); };
    parts.commands = dispatch_command;
    parts.runtime = std::make_shared<TaskRuntime>();
    parts.options.stop_work = stop_core_work;
    return parts;
}

} // namespace fenmarlo::shell
