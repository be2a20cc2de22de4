# Toolchain: 64-bit Windows console programs, cross-built on Debian 12 with mingw-w64 and run
# under wine. scripts/windows.sh uses it for the static libraries and for our own tree.
#
# KESTROVA_WINDOWS_PREFIX  the folder of cross-built static libraries that scripts/windows.sh makes;
#                          given once on the first configure (or in the environment), then cached
# KESTROVA_WINEPREFIX      wine's own prefix for running the programs (default ~/.cache/kestrova/wine)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The "posix" compilers use winpthreads, which gives std::thread and std::mutex; the "win32" ones
# have neither.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT KESTROVA_WINDOWS_PREFIX AND DEFINED ENV{KESTROVA_WINDOWS_PREFIX})
  set(KESTROVA_WINDOWS_PREFIX "$ENV{KESTROVA_WINDOWS_PREFIX}")
endif()
if(NOT KESTROVA_WINDOWS_PREFIX)
  message(FATAL_ERROR "KESTROVA_WINDOWS_PREFIX is not set: scripts/windows.sh builds the libraries and passes it")
endif()
set(KESTROVA_WINDOWS_PREFIX "${KESTROVA_WINDOWS_PREFIX}" CACHE PATH "Prefix of the cross-built static libraries")

if(NOT KESTROVA_WINEPREFIX)
  if(DEFINED ENV{KESTROVA_WINEPREFIX})
    set(KESTROVA_WINEPREFIX "$ENV{KESTROVA_WINEPREFIX}")
  else()
    set(KESTROVA_WINEPREFIX "$ENV{HOME}/.cache/kestrova/wine")
  endif()
endif()
set(KESTROVA_WINEPREFIX "${KESTROVA_WINEPREFIX}" CACHE PATH "Wine prefix the cross-built programs run in")

# The checks CMake compiles while configuring read this file again, in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROVA_WINDOWS_PREFIX KESTROVA_WINEPREFIX)

# Headers and libraries come from mingw-w64's sysroot and the prefix only, never from the build
# machine's /usr; programs (the compilers' helpers, pkg-config) do come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${KESTROVA_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files only: by default it would offer the build machine's
# Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTROVA_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One self-contained .exe: libstdc++, libgcc and winpthreads linked in, no DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# With -std=c++23, an -O0 static link fails on two definitions of std::type_info::operator== as
# soon as a file compares typeids: the inline one, emitted out of line at -O0, and libstdc++.a's.
# Debug builds therefore optimise a little.
set(CMAKE_C_FLAGS_DEBUG_INIT -Og)
set(CMAKE_CXX_FLAGS_DEBUG_INIT -Og)

# Tests and test discovery run the programs under wine, in the private prefix and without wine's
# diagnostics on standard error.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env "WINEPREFIX=${KESTROVA_WINEPREFIX}" WINEDEBUG=-all wine)
