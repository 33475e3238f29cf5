# xxHash (package libxxhash-dev), header-only in both builds: each source that includes
# xxhash.h compiles the functions it uses (XXH_INLINE_ALL), so nothing links against the build
# machine's library. The header is copied into a folder of this build's own: the Windows build
# must not search the build machine's /usr/include as a whole.
set(TV_XXHASH_HEADER /usr/include/xxhash.h CACHE FILEPATH "xxHash's header (package libxxhash-dev)")
if(NOT EXISTS ${TV_XXHASH_HEADER})
  message(FATAL_ERROR "${TV_XXHASH_HEADER} not found: install libxxhash-dev (scripts/deps.sh build)")
endif()
configure_file(${TV_XXHASH_HEADER} ${CMAKE_BINARY_DIR}/xxhash/include/xxhash.h COPYONLY)
add_library(tv_xxhash INTERFACE)
target_include_directories(tv_xxhash SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/xxhash/include)
target_compile_definitions(tv_xxhash INTERFACE XXH_INLINE_ALL)
