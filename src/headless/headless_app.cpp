/*
 * Implements AppHandle without a window by handing each request to the options. Store files are
 * opened under data_dir, events and the OK/Cancel question go to their callbacks, and the first
 * exit status is kept under a mutex.
 */
#include "headless/headless_app.h"

#include "store/flow_store_document.h"
#include "app/store_save_event.h"

namespace fenmarlo {

HeadlessApp::HeadlessApp(HeadlessAppOptions options)
    : m_options(std::move(options))
    ,
    // The stores end before the options they report through.
    m_stores(with_document_reader({
        .save_delay = m_options.save_delay,
        .max_save_delay = m_options.max_save_delay,
        .on_save_failed = [this](std::string_view reason) { emit_store_save_failed(*this, reason); },
        .on_save_recovered = [this] { emit_store_saved(*this); },
    }))
    , m_runtime(m_options.command_threads)
{
}

std::shared_ptr<HeadlessApp> HeadlessApp::create(HeadlessAppOptions options)
{
    return std::make_shared<HeadlessApp>(std::move(options));
}

Result<KvStoreOpened> HeadlessApp::kv_store_open(std::string_view file_name)
{
    return m_stores.open(m_options.data_dir / file_name);
}

Result<void> HeadlessApp::emit_event(std::string_view name, EventPayload payload, std::string_view)
{
    // The coalesce key is ignored, so every event reaches the callback.
    if (m_options.on_event)
        m_options.on_event(name, payload);
    return {};
}

bool HeadlessApp::ask_ok_cancel(std::string_view title, std::string_view message)
{
    return m_options.ask_ok_cancel ? m_options.ask_ok_cancel(title, message) : false;
}

void HeadlessApp::request_exit(int status)
{
    std::lock_guard lock(m_exit_mutex);
    // Later requests leave the first status in place, so exit_status reports the earliest one.
    if (!m_exit_status)
        m_exit_status = status;
}

std::optional<int> HeadlessApp::exit_status() const
{
    std::lock_guard lock(m_exit_mutex);
    return m_exit_status;
}

} // namespace fenmarlo
