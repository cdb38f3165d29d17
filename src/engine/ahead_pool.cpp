#include "engine/ahead_pool.h"

#include <pthread.h>
#include <sched.h>

namespace fenmarlo::detail {

// The idle class runs a thread only on a core that no ordinary thread wants, so
// helpers cost the rest of the machine (and the thread they work for) nothing.
// Should the system refuse, the helper runs at the ordinary priority.
void lower_to_idle_priority() {
    sched_param parameters{};
    parameters.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters);
}

} // namespace fenmarlo::detail
