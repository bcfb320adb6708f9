# Cross-compiles for Windows x86-64 with Debian's MinGW-w64 compiler (the
# posix thread model, so std::thread and std::mutex work):
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64.cmake \
#     -DTESSEL_WINDOWS_DEPS=$(bash scripts/windows-deps.sh)
# Test programs run under Wine (scripts/wine-run.sh), so ctest works as it
# does on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# Compiles message tables (.mc) for the Event Log.
set(TESSEL_WINDMC x86_64-w64-mingw32-windmc)

# Libraries and headers come from the MinGW sysroot and the dependency cache
# only, never from Linux's /usr/include.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSEL_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TESSEL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program stands alone: no MinGW runtime DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
