# The system's shared libraries behind the network, crypto, patch and Unicode code: libcurl,
# libcrypto, libsodium, libzstd and ICU's common library. The executable links none of them. It opens each by its
# soname when a feature first needs it, so that a command that needs none of them loads none, and
# so that the one executable file is the whole program. Here they are found as for linking, their
# sonames are read from the files found and written into the generated build settings, and
# kestrova_<name>_headers targets give the code that calls them their headers only.
#
# The Windows build links the static libraries instead: there the targets carry the libraries
# themselves and the sonames stay empty.

find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# The file that linking `target` would use: an imported target's location, or for pkg-config's
# targets the first full path among the libraries it names.
function(_kestrova_library_file out target)
  foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NOCONFIG INTERFACE_LINK_LIBRARIES)
    get_target_property(values ${target} ${property})
    foreach(value IN LISTS values)
      if(IS_ABSOLUTE "${value}" AND EXISTS "${value}")
        set(${out} "${value}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  message(FATAL_ERROR "Cannot tell which file ${target} links")
endfunction()

# The soname recorded in the shared library that `target` links, such as libcurl.so.4: the name the
# loader finds it by on any system with the same major version.
function(_kestrova_soname out target)
  _kestrova_library_file(file ${target})
  find_program(KESTROVA_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)
  execute_process(COMMAND ${KESTROVA_READELF} -d "${file}" RESULT_VARIABLE status OUTPUT_VARIABLE dynamic
                  ERROR_VARIABLE error)
  string(REGEX MATCH "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]" found "${dynamic}")
  if(NOT status EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "${file} (for ${target}) is not a shared library with a soname: ${error}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# kestrova_<name>_headers: what compiling against `target` needs, without linking it.
function(_kestrova_headers_of name target)
  add_library(kestrova_${name}_headers INTERFACE)
  if(WIN32)
    target_link_libraries(kestrova_${name}_headers INTERFACE ${target})
  else()
    target_include_directories(kestrova_${name}_headers SYSTEM INTERFACE
                               $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(kestrova_${name}_headers INTERFACE
                               $<TARGET_PROPERTY:${target},INTERFACE_COMPILE_DEFINITIONS>)
  endif()
endfunction()

_kestrova_headers_of(libcurl CURL::libcurl)
_kestrova_headers_of(libcrypto OpenSSL::Crypto)
_kestrova_headers_of(libsodium PkgConfig::SODIUM)
_kestrova_headers_of(icu_uc ICU::uc)
_kestrova_headers_of(libzstd PkgConfig::ZSTD)

set(KESTROVA_LIBCURL_SONAME "")
set(KESTROVA_LIBCRYPTO_SONAME "")
set(KESTROVA_LIBSODIUM_SONAME "")
set(KESTROVA_ICU_UC_SONAME "")
set(KESTROVA_LIBZSTD_SONAME "")
if(NOT WIN32)
  _kestrova_soname(KESTROVA_LIBCURL_SONAME CURL::libcurl)
  _kestrova_soname(KESTROVA_LIBCRYPTO_SONAME OpenSSL::Crypto)
  _kestrova_soname(KESTROVA_LIBSODIUM_SONAME PkgConfig::SODIUM)
  _kestrova_soname(KESTROVA_ICU_UC_SONAME ICU::uc)
  _kestrova_soname(KESTROVA_LIBZSTD_SONAME PkgConfig::ZSTD)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/library_sonames.hpp.in
               ${CMAKE_BINARY_DIR}/generated/kestrova/library_sonames.hpp @ONLY)
