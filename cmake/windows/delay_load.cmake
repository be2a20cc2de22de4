# Start-up of the Windows programs: the static libraries (libcurl, OpenSSL, libsodium, ICU) bring
# imports of ws2_32, mswsock, crypt32, bcrypt, advapi32, user32 and winmm, and the loader would map
# each of them, and what they import in turn, before main; that costs more than the rest of the
# start-up together. Every executable links those DLLs through delay-import libraries instead, so
# that a DLL is loaded at the first call into it, and a command that needs no network loads none.
# kernel32 and msvcrt, which every program uses from its first instruction, stay normal imports.
#
# The delay-import libraries are made at configure time from mingw-w64's own import libraries
# (delay_import_library.py says how) into build-windows/delay-import/, under the import libraries'
# own names. That folder comes first in the linker's search path, so that every -lws2_32 of the
# link takes the delay-import library: the ones in the libraries' CMake and pkg-config interfaces
# and the compiler's defaults (-ladvapi32 -luser32) as well.
#
# dlltool's x86_64 delay-load thunk saves the integer argument registers but not xmm0-3, so the
# first call through it must not pass a float or a double. No function these DLLs export takes one
# (mingw-w64's headers for them declare none); gdi32, whose functions do, is not on the list, and
# nothing of ours or of the libraries imports it. shell32, whose headers declare none either, is
# there for the one call the platform layer makes (CommandLineToArgvW, on a Windows that does not
# apply the manifest's code page).

set(KESTROVA_DELAY_LOADED_DLLS ws2_32 mswsock crypt32 bcrypt advapi32 user32 winmm shell32)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The cross tools share the compiler's prefix: x86_64-w64-mingw32-.
get_filename_component(_kestrova_compiler_name ${CMAKE_CXX_COMPILER} NAME)
string(REGEX REPLACE "g\\+\\+(-posix|-win32)?$" "" _kestrova_tools_prefix ${_kestrova_compiler_name})

set(_kestrova_delay_script ${CMAKE_CURRENT_LIST_DIR}/delay_import_library.py)
set(KESTROVA_DELAY_IMPORT_DIR ${CMAKE_BINARY_DIR}/delay-import)
foreach(_dll IN LISTS KESTROVA_DELAY_LOADED_DLLS)
  # The import library the linker itself would take for -l${_dll}.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${_dll}.a
                  OUTPUT_VARIABLE _import_library OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_import_library}" OR NOT EXISTS "${_import_library}")
    message(FATAL_ERROR "mingw-w64 has no import library lib${_dll}.a")
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_import_library})
  # Made again when the import library or the script changed since the last configure.
  file(SHA256 ${_import_library} _library_hash)
  file(SHA256 ${_kestrova_delay_script} _script_hash)
  set(_output ${KESTROVA_DELAY_IMPORT_DIR}/lib${_dll}.a)
  set(_stamp ${KESTROVA_DELAY_IMPORT_DIR}/lib${_dll}.stamp)
  set(_inputs "${_library_hash} ${_script_hash}")
  if(EXISTS ${_stamp})
    file(READ ${_stamp} _made_from)
  else()
    set(_made_from "")
  endif()
  if(NOT EXISTS ${_output} OR NOT _made_from STREQUAL _inputs)
    execute_process(COMMAND ${Python3_EXECUTABLE} ${_kestrova_delay_script} --tools ${_kestrova_tools_prefix}
                            ${_import_library} ${_output}
                    RESULT_VARIABLE _status OUTPUT_VARIABLE _report ERROR_VARIABLE _report)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "Cannot make the delay-import library for ${_dll}: ${_report}")
    endif()
    string(STRIP "${_report}" _report)
    message(STATUS "Delay-import library: ${_report}")
    file(WRITE ${_stamp} "${_inputs}")
  endif()
endforeach()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kestrova_delay_script})
add_link_options(-L${KESTROVA_DELAY_IMPORT_DIR})

# Winsock. Every file that includes Asio's io_context.hpp starts Winsock from a static constructor,
# and every io_context starts it again, so the event loop alone would load ws2_32 before main. The
# shipped programs open sockets only through libcurl, which starts Winsock itself when a transfer
# is set up (curl_global_init); winsock_on_demand.cpp tells Asio so, and Asio then only counts its
# users. Test programs keep Asio's own start-up: the test server uses Asio's sockets.
# Run at the end of the top folder, when every program is defined: the executable, its test builds
# (kestrova-voicebot-*) and the release tool.
function(_kestrova_windows_shipped_programs)
  add_library(kestrova_winsock_on_demand OBJECT ${CMAKE_SOURCE_DIR}/cmake/windows/winsock_on_demand.cpp)
  target_link_libraries(kestrova_winsock_on_demand PRIVATE project_warnings)
  kestrova_uses_asio(kestrova_winsock_on_demand)
  get_property(_targets DIRECTORY ${CMAKE_SOURCE_DIR}/apps/kestrova_voicebot PROPERTY BUILDSYSTEM_TARGETS)
  list(FILTER _targets INCLUDE REGEX "^kestrova-voicebot(-.+)?$")
  list(APPEND _targets kestrova-release)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      target_link_libraries(${_target} PRIVATE kestrova_winsock_on_demand)
    endif()
  endforeach()
  kestrova_windows_program(kestrova-voicebot "Kestrova Enterprise Voice AI & IVR Gateway")
  kestrova_windows_program(kestrova-release "Kestrova release tool")
  # What the loader maps before main: exactly what a console hello world built by mingw-w64 maps.
  # And what the program opens while it makes a TLS request: no OpenSSL configuration, and no DLL
  # from its own folder (the test build, whose feed and roots the test sets; the same code).
  if(BUILD_TESTING)
    add_test(NAME LoadingWindowsTest.TlsRequestOpensNoConfigurationAndNoDllBesideTheExe
             COMMAND /usr/bin/env WINEPREFIX=${KESTROVA_WINEPREFIX} ${Python3_EXECUTABLE}
                     ${CMAKE_SOURCE_DIR}/cmake/windows/loading_test.py --wine wine
                     $<TARGET_FILE:kestrova-voicebot-feed-test>)
    set_tests_properties(LoadingWindowsTest.TlsRequestOpensNoConfigurationAndNoDllBesideTheExe PROPERTIES TIMEOUT 120)
    foreach(_target IN ITEMS kestrova-voicebot kestrova-release)
      add_test(NAME StartupImportsWindowsTest.${_target}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/windows-imports.py
                       --expect KERNEL32.dll,msvcrt.dll $<TARGET_FILE:${_target}>)
    endforeach()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _kestrova_windows_shipped_programs)
