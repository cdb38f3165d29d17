#pragma once

// Start-up: the registrations on the application builder, the context thread, the
// application build and the event loop.

#include <functional>
#include <memory>

#include "app_context.h"
#include "plugins.h"
#include "shell.h"

namespace fenmarlo::shell {

// The store initialisation: runs to completion on the main thread, handles every
// outcome itself and asks for the end of the application through the handle.
using StoreInitialisation = std::function<void(AppHandlePtr)>;

// The setup hook: titles the window "main" "fenmarlo - " and the configured version,
// then runs the store initialisation before the main thread does anything else.
SetupHook make_setup_hook(StoreInitialisation store_init);

inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;
inline constexpr const char* context_thread_name = "app-context";

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. A
// thread that cannot be started is a fatal stop; an exception thrown by `build`
// is its error.
Result<AppContext> build_context_on_thread(const std::function<Result<AppContext>()>& build);

struct StartupParts {
    std::function<Result<AppContext>()> build_context = [] { return build_app_context(); };
    std::shared_ptr<StoreService> store;
    StoreInitialisation store_init;
    CommandHandler commands;
    std::shared_ptr<TaskRuntime> runtime;
    UrlLauncher launcher = system_url_launcher();
    ShellOptions options;
};

// The registrations of `run`, in their order: the updater, store and dialog
// plug-ins, the setup hook, the link opener, the command handler.
ShellBuilder application_builder(StartupParts& parts);

// Everything `run` does, with its parts given.
[[noreturn]] void start_application(StartupParts parts);

} // namespace fenmarlo::shell

namespace fenmarlo {

// The program: registers the plug-ins, the setup hook and the command dispatcher,
// builds the application context and the application, and hands the main thread to
// the event loop. Never returns.
[[noreturn]] void run();

} // namespace fenmarlo
