# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threading
# variant, so std::thread and std::mutex work):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Tests run through Wine (the emulator below) when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ULMARA_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ULMARA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ULMARA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ULMARA_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ULMARA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs carry their runtime (libgcc, libstdc++, winpthread): they run
# without DLLs of the compiler beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(ULMARA_WINE NAMES wine wine64)
if(ULMARA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ULMARA_WINE})
endif()

# Header-only packages of the build machine that hold nothing system-specific.
set(Eigen3_DIR /usr/share/eigen3/cmake CACHE PATH "")
