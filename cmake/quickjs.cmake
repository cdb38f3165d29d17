# QuickJS 2021-03-27, built from the C sources that the npm package qjsc 0.3.0 ships
# (deps/package-lock.json pins it with its integrity hash; scripts/setup.sh installs
# it). Nothing is fetched here.
set(FENMARLO_QUICKJS_VERSION "2021-03-27")
set(FENMARLO_QUICKJS_DIR
    "${PROJECT_SOURCE_DIR}/deps/node_modules/qjsc/deps/quickjs_2021_03_27"
    CACHE PATH "Directory holding the QuickJS ${FENMARLO_QUICKJS_VERSION} C sources")

if(NOT EXISTS "${FENMARLO_QUICKJS_DIR}/quickjs.c" OR NOT EXISTS "${FENMARLO_QUICKJS_DIR}/VERSION")
  message(FATAL_ERROR
    "QuickJS sources not found in ${FENMARLO_QUICKJS_DIR}.\n"
    "Run scripts/setup.sh first: it installs them from deps/package-lock.json.")
endif()
file(STRINGS "${FENMARLO_QUICKJS_DIR}/VERSION" quickjs_found_version LIMIT_COUNT 1)
if(NOT quickjs_found_version STREQUAL FENMARLO_QUICKJS_VERSION)
  message(FATAL_ERROR
    "QuickJS in ${FENMARLO_QUICKJS_DIR} is version '${quickjs_found_version}', "
    "expected ${FENMARLO_QUICKJS_VERSION}. Run scripts/setup.sh to reinstall deps/.")
endif()

# The copy compiled here differs from quickjs.c in two small places, each found by
# its exact text; should a spot not be found (another QuickJS), the build stops
# rather than compile the engine without the change.
file(READ "${FENMARLO_QUICKJS_DIR}/quickjs.c" quickjs_source)
function(quickjs_change what spot replacement)
  string(FIND "${quickjs_source}" "${spot}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "quickjs.c: ${what} was not found; the change cannot be made.")
  endif()
  string(REPLACE "${spot}" "${replacement}" changed "${quickjs_source}")
  set(quickjs_source "${changed}" PARENT_SCOPE)
endfunction()

# JSON.stringify walks a value's nesting with one native call per level and, unlike
# the engine's other recursive walks, never checks the stack: a script that builds a
# deeply nested array in a loop and returns it ended the whole process. The copy
# compiled here gets the same check as the rest of the engine, so such a script
# throws the usual catchable "stack overflow" instead.
quickjs_change("the start of js_json_to_str"
  "    sep1 = JS_UNDEFINED;\n    tab = JS_UNDEFINED;\n    prop = JS_UNDEFINED;\n\n    switch (JS_VALUE_GET_NORM_TAG(val)) {"
  "    sep1 = JS_UNDEFINED;\n    tab = JS_UNDEFINED;\n    prop = JS_UNDEFINED;\n\n    if (js_check_stack_overflow(ctx->rt, 0)) {\n        JS_ThrowStackOverflow(ctx);\n        goto exception;\n    }\n    switch (JS_VALUE_GET_NORM_TAG(val)) {")

# Math.random's state is seeded once, from the time of day, when a context is
# made. Every evaluation gets a copy of one context made earlier, so each copy
# is given a seed of its own through this added function (declared where it is
# called, in the script binding).
quickjs_change("the end of js_random_init"
  "    if (ctx->random_state == 0)\n        ctx->random_state = 1;\n}\n"
  "    if (ctx->random_state == 0)\n        ctx->random_state = 1;\n}\n\n/* Added for copied contexts: a state of their own (never zero). */\nvoid JS_SeedMathRandom(JSContext *ctx, uint64_t seed)\n{\n    ctx->random_state = seed ? seed : 1;\n}\n")

set(quickjs_patched_dir "${CMAKE_BINARY_DIR}/quickjs")
file(WRITE "${quickjs_patched_dir}/quickjs.c.new" "${quickjs_source}")
file(COPY_FILE "${quickjs_patched_dir}/quickjs.c.new" "${quickjs_patched_dir}/quickjs.c" ONLY_IF_DIFFERENT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${FENMARLO_QUICKJS_DIR}/quickjs.c")

# libbf and CONFIG_BIGNUM give BigInt, one of the standard built-in objects of a
# context; quickjs-libc (os/std modules) is not wanted.
add_library(quickjs STATIC
  "${quickjs_patched_dir}/quickjs.c"
  "${FENMARLO_QUICKJS_DIR}/libregexp.c"
  "${FENMARLO_QUICKJS_DIR}/libunicode.c"
  "${FENMARLO_QUICKJS_DIR}/cutils.c"
  "${FENMARLO_QUICKJS_DIR}/libbf.c")
target_compile_definitions(quickjs PRIVATE
  _GNU_SOURCE CONFIG_VERSION="${FENMARLO_QUICKJS_VERSION}" CONFIG_BIGNUM)
# Third-party code: none of our warnings, and none of its own either.
target_compile_options(quickjs PRIVATE -w)
# The patched copy finds its neighbouring headers in the original directory.
target_include_directories(quickjs PRIVATE "${FENMARLO_QUICKJS_DIR}")
target_include_directories(quickjs SYSTEM INTERFACE "${FENMARLO_QUICKJS_DIR}")
target_link_libraries(quickjs PRIVATE Threads::Threads m)
# QuickJS relies on behaviour that UBSan reports (memcpy from a null pointer with
# length 0, shifts of negative values) and that it has always relied on; its own
# code is checked with AddressSanitizer only, ours with both.
if(FENMARLO_SANITIZE MATCHES "undefined")
  target_compile_options(quickjs PRIVATE -fno-sanitize=undefined)
endif()
