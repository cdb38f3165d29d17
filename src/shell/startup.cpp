/*
 * Wires the application together and starts it. The builder gets its plug-ins, setup hook, command
 * handler, runtime and options first. The application context is then built on a separate pthread
 * with a fixed stack size while the caller waits. The built application then takes over the main
 * thread through run. A failed context is printed to stderr and exits with status 101; a failed
 * build is a fatal stop.
 */
#include "startup.h"

#include <pthread.h>

#include <cstdio>

namespace fenmarlo::shell {

namespace {

// Shared between the caller and the context thread. build points at the caller's function, which
// outlives the thread because the caller joins before returning; result stays empty until the
// thread assigns it.
struct ContextJob {
    const std::function<Result<AppContext>()>* build;
    std::optional<Result<AppContext>> result;
};

void* context_thread_main(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    pthread_setname_np(pthread_self(), context_thread_name);
    // A std::exception from build becomes an error result carrying its what() text, so it reaches
    // the caller as an error.
    try {
        job->result = (*job->build)();
    } catch (const std::exception& e) {
        job->result = make_error(e.what());
    }
    return nullptr;
}

} // namespace

SetupHook make_setup_hook(StoreInitialisation store_init)
{
    // store_init is moved into the hook, so the parts no longer hold it; the hook fails when the
    // shell has no window labelled main.
    return [store_init = std::move(store_init)](Shell& shell) -> Result<void> {
        auto handle = shell.handle();
        auto* window = shell.window("main");
        if (!window)
            return make_error("there is no window labelled main");
        // With no configured version the title is just "fenmarlo - "; a failing set_title returns
        // its error before the store initialisation runs.
        TRY_VOID(window->set_title("fenmarlo - " + shell.context().config.version.value_or("")));
        // Holds the main thread, and with it the event loop and every page call,
        // until the store is ready or the end of the application was requested.
        if (store_init)
            store_init(handle);
        return {};
    };
}

Result<AppContext> build_context_on_thread(const std::function<Result<AppContext>()>& build)
{
    ContextJob job{&build, std::nullopt};
    pthread_attr_t attributes;
    pthread_t thread;
    // Short-circuit: a failed init or stack-size call skips pthread_create, and any of the three
    // failing is a fatal stop.
    bool started = pthread_attr_init(&attributes) == 0 &&
        pthread_attr_setstacksize(&attributes, context_thread_stack_size) == 0 &&
        pthread_create(&thread, &attributes, context_thread_main, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        fatal_stop("unable to create thread with 8MiB stack");
    // Reading job is only valid after the join, since the thread writes job.result until it ends.
    pthread_join(thread, nullptr);
    if (!job.result)
        return make_error("the context thread ended without a result");
    return std::move(*job.result);
}

ShellBuilder application_builder(StartupParts& parts)
{
    ShellBuilder builder;
    builder.plugin(std::make_shared<UpdaterPlugin>())
        .plugin(std::make_shared<StorePlugin>(parts.store))
        .plugin(std::make_shared<DialogPlugin>())
        .setup(make_setup_hook(std::move(parts.store_init)))
        .plugin(std::make_shared<OpenerPlugin>(std::move(parts.launcher)))
        .invoke_handler(std::move(parts.commands))
        .runtime(std::move(parts.runtime))
        .options(std::move(parts.options));
    return builder;
}

void start_application(StartupParts parts)
{
    // Must come first: application_builder moves store_init, launcher, commands, runtime and
    // options out of parts, while build_context is still read from parts on the next line.
    auto builder = application_builder(parts);
    auto context = build_context_on_thread(parts.build_context);
    if (!context) {
        std::fprintf(
            stderr, "The generated application context failed during its creation: %s\n", context.error().c_str());
        exit_process_now(101);
    }

    auto app = builder.build(std::move(context).value());
    if (!app)
        fatal_stop("error while running the application: " + app.error());
    app.value()->run();
}

} // namespace fenmarlo::shell
