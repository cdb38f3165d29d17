#pragma once

// Reaching the main thread from any thread. g_idle_add_full always queues on the
// default main context, which the main thread iterates; g_main_context_invoke
// would run the function on a worker that happens to find the context unowned
// (before the loop runs, or between its iterations).

#include <functional>

namespace fenmarlo::shell {

void run_on_main(std::function<void()> task);

// The thread that runs the event loop: the one that built the application.
void set_main_thread();
bool on_main_thread();

} // namespace fenmarlo::shell
