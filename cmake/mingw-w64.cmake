# Cross-builds the Windows program (64-bit) on Debian with mingw-w64:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The posix flavour of the compilers, because std::thread needs it. Everything links
# statically, so each .exe runs with no DLL beside it. Test programs run under Wine (ctest,
# and GoogleTest's discovery of their tests) through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TV_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TV_MINGW_HOST}-windres)

# Headers and libraries of the target only; programs (the code generators of the build) from
# the machine that builds.
set(CMAKE_FIND_ROOT_PATH /usr/${TV_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The build tree holds its own Wine prefix, made by the first test that runs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
