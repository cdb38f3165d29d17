/*
 * Entry point: starts the application with the core start-up parts.
 */
#include "core_services.h"
#include "startup.h"

namespace fenmarlo {

void run()
{
    shell::start_application(shell::core_startup_parts());
}

} // namespace fenmarlo

int main()
{
    fenmarlo::run();
}
