# Warnings for our own targets only; third-party code (QuickJS) is compiled without them.
function(fenmarlo_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
endfunction()
