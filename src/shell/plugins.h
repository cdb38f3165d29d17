#pragma once

// The shell's plug-ins: updater (configured, never asked), key-value store, dialog
// and link opener.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/kv_store.h"
#include "base/result.h"
#include "shell.h"

namespace fenmarlo::shell {

// Carries the release-manifest address and the update-signature key from the
// configuration. Nothing in the program asks it to check for updates, and it
// offers no command.
class UpdaterPlugin : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    void attach(Shell& shell) override;

    const std::vector<std::string>& endpoints() const { return m_endpoints; }
    const std::string& pubkey() const { return m_pubkey; }

private:
    std::vector<std::string> m_endpoints;
    std::string m_pubkey;
};

// Where a store service tells of its saves: the first failed save of a streak,
// with the reason, and the successful save that ends the streak. Any thread.
struct StoreSaveReports {
    std::function<void(std::string_view reason)> failed;
    std::function<void()> recovered;
};

// The key-value store service as the shell sees it. Thread-safe.
class StoreService {
public:
    virtual ~StoreService() = default;
    virtual Result<KvStoreOpened> open(std::string_view file_name) = 0;
    // Writes every store whose save is still pending; fails with the reasons of
    // those that could not be written.
    virtual Result<void> save_pending() = 0;
    // Set once, before the first open.
    virtual void report_saves_to(StoreSaveReports) {}
};

// The store: failed saves become the event "store-save-failed", which a page that
// starts listening later still gets while the failure lasts; the save that ends
// the failure becomes "store-saved" (payload {}), and the failure is kept no
// longer. At the end, a store that cannot be saved ends the process with status 1.
class StorePlugin : public Plugin {
public:
    explicit StorePlugin(std::shared_ptr<StoreService> service) : m_service(std::move(service)) {}
    std::string_view name() const override { return "store"; }
    void attach(Shell& shell) override;
    void on_exit() override;
    const std::shared_ptr<StoreService>& service() const { return m_service; }

private:
    std::shared_ptr<StoreService> m_service;
    Shell* m_shell = nullptr;
};

// The blocking OK/Cancel question, and a message with OK only.
class DialogPlugin : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }
    void attach(Shell& shell) override { m_shell = &shell; }
    // Main thread. Runs a nested event loop until the question is answered;
    // closing the dialog counts as Cancel.
    bool ask_ok_cancel(std::string_view title, std::string_view message);
    // Main thread. An error message, shown until it is dismissed.
    void show_error(std::string_view title, std::string_view message);

private:
    Shell* m_shell = nullptr;
};

// Opens an address with the system's default handler.
using UrlLauncher = std::function<Result<void>(const std::string& url)>;
UrlLauncher system_url_launcher();

// Opens links of the page in the system browser: its page script is the
// link-click handler, its command "open_url" opens an address that the opener's
// scope allows.
class OpenerPlugin : public Plugin {
public:
    explicit OpenerPlugin(UrlLauncher launcher = system_url_launcher()) : m_launcher(std::move(launcher)) {}
    std::string_view name() const override { return "opener"; }
    std::vector<std::string> page_scripts() const override;
    void attach(Shell& shell) override { m_shell = &shell; }
    bool handle(PluginCall& call) override;

private:
    UrlLauncher m_launcher;
    Shell* m_shell = nullptr;
};

// Reads a text argument of a plug-in command, with the same rejection texts as
// the program's commands.
Result<std::string> plugin_text_argument(const PluginCall& call, std::string_view key);

} // namespace fenmarlo::shell
