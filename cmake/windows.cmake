# The Windows cross build's own find logic: the libraries are static archives in the prefix that
# scripts/windows.sh builds (KESTROVA_WINDOWS_PREFIX, set by the toolchain file), the header-only
# ones come from the build machine's Debian packages, and the tests run under wine.
#
# The binary libraries are found here, at the top, so that their targets exist for every folder
# and can be completed for static linking; the libraries' own find_package calls then reuse them.

if(NOT MINGW OR NOT KESTROVA_WINDOWS_PREFIX)
  message(FATAL_ERROR "The Windows build needs cmake/toolchains/mingw-w64-x86_64.cmake: use the windows preset, "
                      "or scripts/windows.sh")
endif()

# Windows 10 API level, for the system headers and for Asio.
add_compile_definitions(_WIN32_WINNT=0x0A00)

# Header-only libraries: Asio and nlohmann/json from the build machine. Their folder there,
# /usr/include, also holds glibc's headers, which must never reach a Windows compile: a folder of
# links to just these takes its place. Asio is on every include path, as /usr/include is on Linux.
set(_kestrova_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_kestrova_host_headers})
foreach(_entry asio asio.hpp nlohmann)
  if(NOT EXISTS /usr/include/${_entry})
    message(FATAL_ERROR "/usr/include/${_entry} is missing: install libasio-dev and nlohmann-json3-dev")
  endif()
  file(CREATE_LINK /usr/include/${_entry} ${_kestrova_host_headers}/${_entry} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${_kestrova_host_headers})
# Asio's sockets and its event loop on Windows; shell32 for the platform layer's
# CommandLineToArgvW (delay-loaded like the others, so only a call to it loads it).
link_libraries(ws2_32 mswsock shell32)

# The programs' resources (manifest, version information) are compiled by windres.
enable_language(RC)

# Start-up. GNU ld aligns sections in the file to 512 bytes, and a loader can then not map them
# from the file page by page: wine reads the whole image into memory at every start, some 40 ms for
# our 44 MB (ICU's data is most of it). Aligned to the 4 KiB page, the sections are mapped and only
# the pages a run touches are read. It costs at most a page of padding per section.
add_link_options(-Wl,--file-alignment=0x1000)
# The system DLLs that only the static libraries use are loaded on first use.
include(${CMAKE_CURRENT_LIST_DIR}/windows/delay_load.cmake)
# Manifest, version information, stripping and their tests for the shipped programs.
include(${CMAKE_CURRENT_LIST_DIR}/windows/programs.cmake)

# nlohmann/json's CMake package lies outside the cross search root, and names /usr/include as its
# include folder: found by its host path, then pointed at the links above.
find_package(nlohmann_json REQUIRED CONFIG PATHS /usr NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set_property(TARGET nlohmann_json::nlohmann_json PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_kestrova_host_headers})

# OpenSSL, static. CMake's module adds the ws2_32 and crypt32 that libcrypto.a needs; its other
# system libraries, user32 and advapi32, are linked by default.
set(OPENSSL_ROOT_DIR ${KESTROVA_WINDOWS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)

# ICU. CMake's module adds mingw's "s" prefix of the static archives for MSVC only, so the common
# library is named here. Its data is ICU's stub data library (see build_icu in scripts/windows.sh):
# the program's case mapping is compiled into the common library, which still needs a data
# library linked after it.
find_library(ICU_UC_LIBRARY_RELEASE NAMES sicuuc)
find_library(ICU_DATA_LIBRARY_RELEASE NAMES sicudt_stub)
find_package(ICU REQUIRED COMPONENTS uc data)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)

# libsodium through pkg-config (which the toolchain file limits to the prefix's .pc files).
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

# libcurl needs nothing here: its own CMake package, in the prefix, names CURL_STATICLIB and the
# system libraries of a static libcurl.

# gtest_discover_tests lists a test program's cases when ctest starts rather than right after the
# link, so that building needs no wine; scripts/windows.sh starts the wineserver for ctest.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
