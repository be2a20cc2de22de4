# Configures the source tree once per case with one bad build setting and checks that the configure
# step stops with the setting's own message. Run by CTest:
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P settings_test.cmake
set(ZERO_KEY "0000000000000000000000000000000000000000000000000000000000000000")
# The identity point: canonical, but of small order.
set(SMALL_ORDER_KEY "0100000000000000000000000000000000000000000000000000000000000000")
set(cases
  "KESTROVA_VERSION=abc|KESTROVA_VERSION must be decimal numbers"
  "KESTROVA_VERSION=|KESTROVA_VERSION must be decimal numbers"
  "KESTROVA_VERSION=v1.2|KESTROVA_VERSION must be decimal numbers"
  "KESTROVA_VERSION=1..2|KESTROVA_VERSION must be decimal numbers"
  "KESTROVA_VERSION= 1.2|KESTROVA_VERSION must be decimal numbers"
  "KESTROVA_VERSION=1.2.|KESTROVA_VERSION must be decimal numbers"
  "KESTROVA_UPDATE_SIGNING_PUBLIC_KEY=${ZERO_KEY}|is not a valid Ed25519 public key"
  "KESTROVA_UPDATE_SIGNING_PUBLIC_KEY=${SMALL_ORDER_KEY}|is not a valid Ed25519 public key"
  "KESTROVA_UPDATE_FEED_URL=http://example.com/feed.json|KESTROVA_UPDATE_FEED_URL must be an https:// address"
  "KESTROVA_UPDATE_FEED_URL=http://127.0.0.1.example.com/feed.json|KESTROVA_UPDATE_FEED_URL must be an https:// address"
  "KESTROVA_UPDATE_FEED_URL=http://localhost:pw@example.com/|KESTROVA_UPDATE_FEED_URL must be an https:// address"
  "KESTROVA_UPDATE_FEED_URL=ftp://releases.example/feed.json|KESTROVA_UPDATE_FEED_URL must be an https:// address"
  "KESTROVA_UPDATE_FEED_URL=HTTPS://releases.example/feed.json|KESTROVA_UPDATE_FEED_URL must be an https:// address"
  "KESTROVA_CA_BUNDLE=/nonexistent/roots.pem|KESTROVA_CA_BUNDLE must be empty or name an existing PEM file"
)
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 setting)
  list(GET parts 1 expected)
  file(REMOVE_RECURSE "${WORK_DIR}/case")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/case" -G Ninja "-D${setting}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  string(FIND "${err}" "${expected}" found)
  if(status EQUAL 0 OR found EQUAL -1)
    string(APPEND failures "\n  -D${setting}: status ${status}, expected \"${expected}\" in:\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}/case")
if(failures)
  message(FATAL_ERROR "configure accepted or misreported a bad setting:${failures}")
endif()
