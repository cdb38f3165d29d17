# The Node.js and npm that build and test the page: the pinned ones that
# scripts/setup.sh installs into deps/node when the machine has no Node.js 20 or
# newer, else those on PATH. Looked up at every configure (no cache entry), so a
# build folder follows when deps/node comes or goes. The page's tools start
# `node` through PATH, so each command runs with the chosen folder first on it.
set(node_bin_hint ${PROJECT_SOURCE_DIR}/deps/node/node_modules/.bin)
find_program(FENMARLO_NODE node HINTS ${node_bin_hint} NO_CACHE REQUIRED)
find_program(FENMARLO_NPM npm HINTS ${node_bin_hint} NO_CACHE REQUIRED)
find_program(FENMARLO_NPX npx HINTS ${node_bin_hint} NO_CACHE REQUIRED)
get_filename_component(node_bin_dir ${FENMARLO_NODE} DIRECTORY)
set(FENMARLO_NODE_ENV ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:${node_bin_dir})
message(STATUS "Node.js for the page: ${FENMARLO_NODE}")
