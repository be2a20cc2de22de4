# Build-time settings of the product. Each is checked here, so that a bad value stops the configure
# step instead of producing an executable that misbehaves later.

set(KESTROVA_DEMO_OTP "739201" CACHE STRING "The code kept for the demo phone in the OTP store (six digits)")
set(KESTROVA_DEFAULT_OTP "582046" CACHE STRING "The voice gateway's code for numbers not in the store (six digits)")
set(KESTROVA_RECORDING_STORE_URL "https://recordings.kestrova.example"
    CACHE STRING "Base address of the call recording store: https, no trailing slash")
set(KESTROVA_UPDATE_SIGNING_PUBLIC_KEY "c6afb7375c6d17e61b1b65e439b6daea12b54c7cc1d6e26a919e09636ef7a7d4"
    CACHE STRING "Ed25519 public key of the release signer, 64 hex digits")
set(KESTROVA_UPDATE_FEED_URL "" CACHE STRING "Release feed address; empty: the updater never checks for releases")
set(KESTROVA_UPDATE_CHECK_INTERVAL_SECS "3600" CACHE STRING "Seconds between two release checks")
if(EXISTS /etc/ssl/certs/ca-certificates.crt)
  set(_kestrova_default_ca /etc/ssl/certs/ca-certificates.crt)
else()
  set(_kestrova_default_ca "")
endif()
set(KESTROVA_CA_BUNDLE "${_kestrova_default_ca}"
    CACHE FILEPATH "PEM file of the certificate authorities the updater trusts, embedded at build time")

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
if(KESTROVA_UPDATE_FEED_URL MATCHES "[\"\\\\ ]")
  message(FATAL_ERROR "KESTROVA_UPDATE_FEED_URL must not contain quotes, backslashes or blanks")
endif()
# At most ten years: longer intervals would overflow the timer's nanosecond count.
if(NOT KESTROVA_UPDATE_CHECK_INTERVAL_SECS MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$"
   OR KESTROVA_UPDATE_CHECK_INTERVAL_SECS GREATER 315360000)
  message(FATAL_ERROR "KESTROVA_UPDATE_CHECK_INTERVAL_SECS must be a whole number of seconds from 1 to 315360000, got '${KESTROVA_UPDATE_CHECK_INTERVAL_SECS}'")
endif()
if(NOT KESTROVA_CA_BUNDLE OR NOT EXISTS "${KESTROVA_CA_BUNDLE}")
  message(FATAL_ERROR "KESTROVA_CA_BUNDLE must name an existing PEM file (install ca-certificates, or set it)")
endif()

# The settings as C++ constants, for every target that links kestrova_build_settings.
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/kestrova/build_settings.hpp @ONLY)
add_library(kestrova_build_settings INTERFACE)
target_include_directories(kestrova_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
