/*
 * Queues work onto the default main context and records which thread counts as the main one, so
 * code can check where it runs.
 */
#include "main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace fenmarlo::shell {

void run_on_main(std::function<void()> task)
{
    // The heap copy lives until GLib drops the idle source after its single run; the destroy
    // notify then deletes it.
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {
// A default id equals no running thread's id, so on_main_thread is false everywhere until
// set_main_thread runs.
std::atomic<std::thread::id> main_thread_id;
}

void set_main_thread()
{
    main_thread_id = std::this_thread::get_id();
}

bool on_main_thread()
{
    return main_thread_id.load() == std::this_thread::get_id();
}

} // namespace fenmarlo::shell
