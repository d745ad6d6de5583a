# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix): the
# POSIX-threads variant, so std::thread and std::mutex work. libgcc, libstdc++ and winpthread are
# linked statically, so a program needs no DLL beside it but the system's own.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRIMTALA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRIMTALA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRIMTALA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRIMTALA_MINGW_TRIPLE}-windres)

# Libraries, headers and CMake packages come from the target's root only: nothing of the build
# machine's /usr/include or /usr/lib may reach a Windows object.
set(CMAKE_FIND_ROOT_PATH /usr/${BRIMTALA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Unicode Win32: the W entry points are the only ones the program calls.
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE")

# Test programs are listed when ctest runs them (under an emulator), not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
