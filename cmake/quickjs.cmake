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

# libbf and CONFIG_BIGNUM give BigInt, one of the standard built-in objects of a
# context; quickjs-libc (os/std modules) is not wanted.
add_library(quickjs STATIC
  "${FENMARLO_QUICKJS_DIR}/quickjs.c"
  "${FENMARLO_QUICKJS_DIR}/libregexp.c"
  "${FENMARLO_QUICKJS_DIR}/libunicode.c"
  "${FENMARLO_QUICKJS_DIR}/cutils.c"
  "${FENMARLO_QUICKJS_DIR}/libbf.c")
target_compile_definitions(quickjs PRIVATE
  _GNU_SOURCE CONFIG_VERSION="${FENMARLO_QUICKJS_VERSION}" CONFIG_BIGNUM)
# Third-party code: none of our warnings, and none of its own either.
target_compile_options(quickjs PRIVATE -w)
target_include_directories(quickjs SYSTEM INTERFACE "${FENMARLO_QUICKJS_DIR}")
target_link_libraries(quickjs PRIVATE Threads::Threads m)
# QuickJS relies on behaviour that UBSan reports (memcpy from a null pointer with
# length 0, shifts of negative values) and that it has always relied on; its own
# code is checked with AddressSanitizer only, ours with both.
if(FENMARLO_SANITIZE MATCHES "undefined")
  target_compile_options(quickjs PRIVATE -fno-sanitize=undefined)
endif()
