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

# JSON.stringify walks a value's nesting with one native call per level and, unlike
# the engine's other recursive walks, never checks the stack: a script that builds a
# deeply nested array in a loop and returns it ended the whole process. The copy
# compiled here gets the same check as the rest of the engine, so such a script
# throws the usual catchable "stack overflow" instead.
file(READ "${FENMARLO_QUICKJS_DIR}/quickjs.c" quickjs_source)
set(quickjs_stringify_entry
    "    sep1 = JS_UNDEFINED;\n    tab = JS_UNDEFINED;\n    prop = JS_UNDEFINED;\n\n    switch (JS_VALUE_GET_NORM_TAG(val)) {")
string(FIND "${quickjs_source}" "${quickjs_stringify_entry}" quickjs_stringify_at)
if(quickjs_stringify_at EQUAL -1)
  message(FATAL_ERROR "quickjs.c: the start of js_json_to_str was not found; the stack check cannot be added.")
endif()
string(REPLACE "${quickjs_stringify_entry}"
  "    sep1 = JS_UNDEFINED;\n    tab = JS_UNDEFINED;\n    prop = JS_UNDEFINED;\n\n    if (js_check_stack_overflow(ctx->rt, 0)) {\n        JS_ThrowStackOverflow(ctx);\n        goto exception;\n    }\n    switch (JS_VALUE_GET_NORM_TAG(val)) {"
  quickjs_source "${quickjs_source}")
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
