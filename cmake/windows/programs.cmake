# What the two shipped Windows programs have beyond their code: the manifest and version
# information Windows shows and applies, a link map, the release build stripped with its debug
# information kept beside it, and the tests of what the files hold. Included by cmake/windows.cmake,
# which calls kestrova_windows_program() for each, once every program is defined.

# FILEVERSION and PRODUCTVERSION are four 16-bit numbers: KESTROVA_VERSION's first four, with
# zeros for those it does not have.
string(REPLACE "." ";" _kestrova_version_numbers "${KESTROVA_VERSION}")
list(LENGTH _kestrova_version_numbers _count)
if(_count GREATER 4)
  message(FATAL_ERROR "KESTROVA_VERSION has more than the four numbers a Windows version holds: ${KESTROVA_VERSION}")
endif()
while(_count LESS 4)
  list(APPEND _kestrova_version_numbers 0)
  math(EXPR _count "${_count} + 1")
endwhile()
foreach(_number IN LISTS _kestrova_version_numbers)
  if(_number GREATER 65535)
    message(FATAL_ERROR "A Windows version's numbers are at most 65535: KESTROVA_VERSION is ${KESTROVA_VERSION}")
  endif()
endforeach()
list(JOIN _kestrova_version_numbers "," KESTROVA_WINDOWS_VERSION_NUMBERS)

set(_kestrova_windows_dir ${CMAKE_CURRENT_LIST_DIR})

# kestrova_windows_program(TARGET DESCRIPTION): DESCRIPTION is the FileDescription of its version
# information.
function(kestrova_windows_program target description)
  set(_name ${target})
  set(_description "${description}")
  set(_numbers ${KESTROVA_WINDOWS_VERSION_NUMBERS})
  set(_manifest ${_kestrova_windows_dir}/kestrova.manifest)
  set(_rc ${CMAKE_BINARY_DIR}/windows-resources/${target}.rc)
  configure_file(${_kestrova_windows_dir}/version.rc.in ${_rc} @ONLY)
  # An object library of its own: windres takes none of the C++ compile options (project_warnings).
  add_library(${target}_resources OBJECT ${_rc})
  set_source_files_properties(${_rc} PROPERTIES OBJECT_DEPENDS ${_manifest})
  target_link_libraries(${target} PRIVATE ${target}_resources)

  # What every part of the program weighs: the map lists each input section by its archive.
  target_link_options(${target} PRIVATE -Wl,-Map=$<TARGET_FILE:${target}>.map)

  # Shipped stripped. The debug information goes to TARGET.exe.debug beside it (not shipped), which
  # the stripped file names in its .gnu_debuglink section, for gdb and crash analysis.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK
                 "${_kestrova_windows_dir}/link_and_strip.sh ${CMAKE_OBJCOPY}")
  endif()

  if(BUILD_TESTING)
    add_test(NAME ExecutableResourcesWindowsTest.${target}
             COMMAND ${Python3_EXECUTABLE} ${_kestrova_windows_dir}/check_executable.py
                     --version ${KESTROVA_VERSION} --description "${description}" --max-bytes 10000000
                     $<TARGET_FILE:${target}>)
  endif()
endfunction()
