# Build-time settings of the product. Each is checked here, so that a bad value stops the configure
# step instead of producing an executable that misbehaves later.

set(KESTROVA_VERSION "0.1.0" CACHE STRING "The version this build reports and compares releases with: numbers joined by dots")
set(KESTROVA_DEMO_OTP "739201" CACHE STRING "The code kept for the demo phone in the OTP store (six digits)")
set(KESTROVA_DEFAULT_OTP "582046" CACHE STRING "The voice gateway's code for numbers not in the store (six digits)")
set(KESTROVA_RECORDING_STORE_URL "https://recordings.kestrova.example"
    CACHE STRING "Base address of the call recording store: https, no trailing slash")
# The key a build has when none is given: a placeholder whose private half no publisher holds.
set(_kestrova_built_in_signing_key "c6afb7375c6d17e61b1b65e439b6daea12b54c7cc1d6e26a919e09636ef7a7d4")
set(KESTROVA_UPDATE_SIGNING_PUBLIC_KEY "${_kestrova_built_in_signing_key}"
    CACHE STRING "Ed25519 public key of the release signer, 64 hex digits")
option(KESTROVA_SELF_UPDATE "The program looks for releases and installs them itself; OFF for installs a package manager owns" ON)
set(KESTROVA_UPDATE_FEED_URL "" CACHE STRING "Release feed address; empty: the updater never checks for releases")
set(KESTROVA_UPDATE_CHECK_INTERVAL_SECS "3600" CACHE STRING "Seconds between two release checks")
if(EXISTS /etc/ssl/certs/ca-certificates.crt)
  set(_kestrova_default_ca /etc/ssl/certs/ca-certificates.crt)
else()
  set(_kestrova_default_ca "")
endif()
set(KESTROVA_SYSTEM_CA_BUNDLE "${_kestrova_default_ca}"
    CACHE FILEPATH "PEM file of the built-in certificate authorities the updater trusts (the build machine's), embedded at build time")
set(KESTROVA_CA_BUNDLE "" CACHE FILEPATH
    "PEM file of further certificate authorities the updater trusts beside the built-in ones (a private or a TLS-inspecting proxy's root); empty: none")

# The form a publisher's release tool also insists on: every copy built this way can tell a newer
# release from its own version.
if(NOT KESTROVA_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "KESTROVA_VERSION must be decimal numbers separated by single dots (such as 1.4.2), got '${KESTROVA_VERSION}'")
endif()
foreach(_name KESTROVA_DEMO_OTP KESTROVA_DEFAULT_OTP)
  if(NOT "${${_name}}" MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9]$")
    message(FATAL_ERROR "${_name} must be exactly six ASCII digits, got '${${_name}}'")
  endif()
endforeach()
if(KESTROVA_DEMO_OTP STREQUAL KESTROVA_DEFAULT_OTP)
  message(FATAL_ERROR "KESTROVA_DEMO_OTP and KESTROVA_DEFAULT_OTP must differ (both are '${KESTROVA_DEMO_OTP}')")
endif()
if(NOT KESTROVA_RECORDING_STORE_URL MATCHES "^https://[^/\"\\\\ ]+(/[^\"\\\\ ]*)?$" OR KESTROVA_RECORDING_STORE_URL MATCHES "/$")
  message(FATAL_ERROR "KESTROVA_RECORDING_STORE_URL must be an https:// address without a trailing slash, got '${KESTROVA_RECORDING_STORE_URL}'")
endif()
if(NOT KESTROVA_UPDATE_SIGNING_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "KESTROVA_UPDATE_SIGNING_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${KESTROVA_UPDATE_SIGNING_PUBLIC_KEY}" _key_length)
if(NOT _key_length EQUAL 64)
  message(FATAL_ERROR "KESTROVA_UPDATE_SIGNING_PUBLIC_KEY must be 64 hexadecimal digits, got ${_key_length}")
endif()
# _kestrova_run_check(<setting> <what> <libraries> SOURCES <file>... INCLUDES <dir>... [LINK_DIRECTORIES <dir>...])
# Builds the small program of <file>s against <libraries> and runs it with the setting's value as its
# one argument: status 0 accepts the value. The answer is kept in the cache per value, so that each
# value is built and run once. Stops the configure step when the check itself cannot be built.
function(_kestrova_run_check setting what libraries)
  cmake_parse_arguments(PARSE_ARGV 3 CHECK "" "" "SOURCES;INCLUDES;LINK_DIRECTORIES")
  string(SHA256 hash "${${setting}}")
  string(SUBSTRING "${hash}" 0 16 hash)
  if(NOT DEFINED KESTROVA_${setting}_OK_${hash})
    try_run(run compiled ${CMAKE_BINARY_DIR}/${setting}_check
            SOURCES ${CHECK_SOURCES}
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CHECK_INCLUDES}" "-DLINK_DIRECTORIES=${CHECK_LINK_DIRECTORIES}"
            LINK_LIBRARIES ${libraries}
            COMPILE_OUTPUT_VARIABLE output
            ARGS "${${setting}}")
    if(NOT compiled)
      message(FATAL_ERROR "Cannot build the check of ${setting} against ${what}:\n${output}")
    endif()
    set(accepted OFF)
    if(run EQUAL 0)
      set(accepted ON)
    endif()
    set(KESTROVA_${setting}_OK_${hash} ${accepted} CACHE INTERNAL "")
  endif()
  set(_kestrova_check_passed ${KESTROVA_${setting}_OK_${hash}} PARENT_SCOPE)
endfunction()

if(KESTROVA_UPDATE_FEED_URL MATCHES "[\"\\\\ ]")
  message(FATAL_ERROR "KESTROVA_UPDATE_FEED_URL must not contain quotes, backslashes or blanks")
endif()
# Checks that run a small program: a cross build cannot run them here, and the program applies the
# same rules to the same values at run time.
if(NOT CMAKE_CROSSCOMPILING)
  # A key that is not a point of large order refuses every release; catch it here rather than in
  # the field, with libsodium's own test.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KESTROVA_SODIUM_FOR_CHECK REQUIRED libsodium)
  _kestrova_run_check(KESTROVA_UPDATE_SIGNING_PUBLIC_KEY libsodium "${KESTROVA_SODIUM_FOR_CHECK_LIBRARIES}"
                      SOURCES ${CMAKE_CURRENT_LIST_DIR}/checks/signing_key_check.cpp
                      INCLUDES ${KESTROVA_SODIUM_FOR_CHECK_INCLUDE_DIRS}
                      LINK_DIRECTORIES ${KESTROVA_SODIUM_FOR_CHECK_LIBRARY_DIRS})
  if(NOT _kestrova_check_passed)
    message(FATAL_ERROR "KESTROVA_UPDATE_SIGNING_PUBLIC_KEY is not a valid Ed25519 public key (not a canonical curve point of large order): every release would be refused")
  endif()
  # The updater's own transport rule (https, or plain http to this machine's loopback names only),
  # compiled from its source, addresses parsed by libcurl as in the program.
  if(NOT KESTROVA_UPDATE_FEED_URL STREQUAL "")
    find_package(CURL REQUIRED)
    set(_source_root ${CMAKE_CURRENT_LIST_DIR}/..)
    _kestrova_run_check(KESTROVA_UPDATE_FEED_URL libcurl "${CURL_LIBRARIES}"
                        SOURCES ${CMAKE_CURRENT_LIST_DIR}/checks/feed_url_check.cpp
                                ${_source_root}/libs/release_format/src/transport_rule.cpp
                        INCLUDES ${_source_root}/libs/release_format/include ${_source_root}/libs/error/include
                                 ${_source_root}/libs/text/include ${CURL_INCLUDE_DIRS})
    if(NOT _kestrova_check_passed)
      message(FATAL_ERROR "KESTROVA_UPDATE_FEED_URL must be an https:// address (plain http only to 127.0.0.1 or localhost), got '${KESTROVA_UPDATE_FEED_URL}'")
    endif()
  endif()
endif()
if(NOT KESTROVA_UPDATE_FEED_URL STREQUAL "" AND KESTROVA_UPDATE_SIGNING_PUBLIC_KEY STREQUAL _kestrova_built_in_signing_key)
  message(WARNING "KESTROVA_UPDATE_FEED_URL is set but KESTROVA_UPDATE_SIGNING_PUBLIC_KEY is still the built-in default: "
                  "releases must be signed with that key's private half. Build with the public key that "
                  "'kestrova-release keygen' printed for your signing key.")
endif()
# At most ten years: longer intervals would overflow the timer's nanosecond count.
if(NOT KESTROVA_UPDATE_CHECK_INTERVAL_SECS MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$"
   OR KESTROVA_UPDATE_CHECK_INTERVAL_SECS GREATER 315360000)
  message(FATAL_ERROR "KESTROVA_UPDATE_CHECK_INTERVAL_SECS must be a whole number of seconds from 1 to 315360000, got '${KESTROVA_UPDATE_CHECK_INTERVAL_SECS}'")
endif()
if(NOT KESTROVA_SYSTEM_CA_BUNDLE OR NOT EXISTS "${KESTROVA_SYSTEM_CA_BUNDLE}")
  message(FATAL_ERROR "KESTROVA_SYSTEM_CA_BUNDLE must name an existing PEM file (install ca-certificates, or set it)")
endif()
if(NOT KESTROVA_CA_BUNDLE STREQUAL "" AND NOT EXISTS "${KESTROVA_CA_BUNDLE}")
  message(FATAL_ERROR "KESTROVA_CA_BUNDLE must be empty or name an existing PEM file, got '${KESTROVA_CA_BUNDLE}'")
endif()
# The roots embedded in the program: the built-in list, then the further ones. Written again when
# either file changes.
set(KESTROVA_TRUSTED_ROOTS_PEM ${CMAKE_BINARY_DIR}/generated/trusted_roots.pem)
file(READ "${KESTROVA_SYSTEM_CA_BUNDLE}" _kestrova_roots)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTROVA_SYSTEM_CA_BUNDLE}")
if(NOT KESTROVA_CA_BUNDLE STREQUAL "")
  file(READ "${KESTROVA_CA_BUNDLE}" _kestrova_extra_roots)
  string(APPEND _kestrova_roots "\n${_kestrova_extra_roots}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTROVA_CA_BUNDLE}")
endif()
set(_kestrova_old_roots "")
if(EXISTS ${KESTROVA_TRUSTED_ROOTS_PEM})
  file(READ ${KESTROVA_TRUSTED_ROOTS_PEM} _kestrova_old_roots)
endif()
if(NOT _kestrova_old_roots STREQUAL _kestrova_roots)
  file(WRITE ${KESTROVA_TRUSTED_ROOTS_PEM} "${_kestrova_roots}")
endif()

if(KESTROVA_SELF_UPDATE)
  set(KESTROVA_SELF_UPDATE_VALUE true)
else()
  set(KESTROVA_SELF_UPDATE_VALUE false)
endif()

# The settings as C++ constants, for every target that links kestrova_build_settings.
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/kestrova/build_settings.hpp @ONLY)
add_library(kestrova_build_settings INTERFACE)
target_include_directories(kestrova_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
