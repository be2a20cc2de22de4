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
set(KESTROVA_CA_BUNDLE "${_kestrova_default_ca}"
    CACHE FILEPATH "PEM file of the certificate authorities the updater trusts, embedded at build time")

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
# A key that is not a point of large order refuses every release; catch it here rather than in the
# field. The check runs a small program against libsodium, once per key value.
if(NOT CMAKE_CROSSCOMPILING)
  string(SHA256 _key_hash "${KESTROVA_UPDATE_SIGNING_PUBLIC_KEY}")
  string(SUBSTRING "${_key_hash}" 0 16 _key_hash)
  if(NOT DEFINED KESTROVA_SIGNING_KEY_OK_${_key_hash})
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(KESTROVA_SODIUM_FOR_CHECK REQUIRED libsodium)
    try_run(_key_run _key_compiled ${CMAKE_BINARY_DIR}/signing_key_check
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/checks/signing_key_check.cpp
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${KESTROVA_SODIUM_FOR_CHECK_INCLUDE_DIRS}"
                        "-DLINK_DIRECTORIES=${KESTROVA_SODIUM_FOR_CHECK_LIBRARY_DIRS}"
            LINK_LIBRARIES ${KESTROVA_SODIUM_FOR_CHECK_LIBRARIES}
            COMPILE_OUTPUT_VARIABLE _key_compile_output
            ARGS ${KESTROVA_UPDATE_SIGNING_PUBLIC_KEY})
    if(NOT _key_compiled)
      message(FATAL_ERROR "Cannot build the signing key check against libsodium:\n${_key_compile_output}")
    endif()
    if(_key_run EQUAL 0)
      set(KESTROVA_SIGNING_KEY_OK_${_key_hash} ON CACHE INTERNAL "")
    endif()
  endif()
  if(NOT KESTROVA_SIGNING_KEY_OK_${_key_hash})
    message(FATAL_ERROR "KESTROVA_UPDATE_SIGNING_PUBLIC_KEY is not a valid Ed25519 public key (not a canonical curve point of large order): every release would be refused")
  endif()
endif()
if(KESTROVA_UPDATE_FEED_URL MATCHES "[\"\\\\ ]")
  message(FATAL_ERROR "KESTROVA_UPDATE_FEED_URL must not contain quotes, backslashes or blanks")
endif()
# The updater's own transport rule (https, or plain http to this machine's loopback names only),
# compiled from its source and run once per address value. A cross build cannot run it here; the
# program applies the same rule to the address at every check.
if(NOT KESTROVA_UPDATE_FEED_URL STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
  string(SHA256 _feed_hash "${KESTROVA_UPDATE_FEED_URL}")
  string(SUBSTRING "${_feed_hash}" 0 16 _feed_hash)
  if(NOT DEFINED KESTROVA_FEED_URL_OK_${_feed_hash})
    find_package(CURL REQUIRED)
    try_run(_feed_run _feed_compiled ${CMAKE_BINARY_DIR}/feed_url_check
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/checks/feed_url_check.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/../libs/release_format/src/transport_rule.cpp
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_LIST_DIR}/../libs/release_format/include;${CMAKE_CURRENT_LIST_DIR}/../libs/error/include;${CURL_INCLUDE_DIRS}"
            LINK_LIBRARIES ${CURL_LIBRARIES}
            COMPILE_OUTPUT_VARIABLE _feed_compile_output
            ARGS "${KESTROVA_UPDATE_FEED_URL}")
    if(NOT _feed_compiled)
      message(FATAL_ERROR "Cannot build the feed address check against libcurl:\n${_feed_compile_output}")
    endif()
    if(_feed_run EQUAL 0)
      set(KESTROVA_FEED_URL_OK_${_feed_hash} ON CACHE INTERNAL "")
    endif()
  endif()
  if(NOT KESTROVA_FEED_URL_OK_${_feed_hash})
    message(FATAL_ERROR "KESTROVA_UPDATE_FEED_URL must be an https:// address (plain http only to 127.0.0.1 or localhost), got '${KESTROVA_UPDATE_FEED_URL}'")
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
if(NOT KESTROVA_CA_BUNDLE OR NOT EXISTS "${KESTROVA_CA_BUNDLE}")
  message(FATAL_ERROR "KESTROVA_CA_BUNDLE must name an existing PEM file (install ca-certificates, or set it)")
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
