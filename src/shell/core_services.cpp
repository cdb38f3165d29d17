#include "core_services.h"

#include "kv_store.h"
#include "lib.h"
#include "store_init.h"
#include "task_runtime.h"

namespace fenmarlo::shell {

namespace {

class CoreStoreService final : public StoreService {
public:
    CoreStoreService(std::optional<std::filesystem::path> data_dir, KvStoreServiceOptions options)
        : m_data_dir(std::move(data_dir)), m_service(options) {}

    Result<KvStoreOpened> open(std::string_view file_name) override {
        if (m_data_dir) return m_service.open(*m_data_dir / file_name);
        auto directory = TRY(application_data_directory());
        return m_service.open(directory / file_name);
    }

    void save_pending() override { m_service.flush(); }

private:
    std::optional<std::filesystem::path> m_data_dir;
    KvStoreService m_service;
};

} // namespace

std::shared_ptr<StoreService> core_store_service(std::optional<std::filesystem::path> data_dir,
                                                 KvStoreServiceOptions options) {
    return std::make_shared<CoreStoreService>(std::move(data_dir), options);
}

StartupParts core_startup_parts() {
    StartupParts parts;
    parts.store = core_store_service();
    parts.store_init = [](AppHandlePtr app) { initialize_store(*app); };
    parts.commands = dispatch_command;
    parts.runtime = std::make_shared<TaskRuntime>();
    return parts;
}

} // namespace fenmarlo::shell
