# Installing and packaging. `cmake --install` puts the program, the release tool and the README
# under the prefix (DESTDIR is honoured); `cpack -G DEB` in the
# build folder makes kestrova-voicebot_<KESTROVA_VERSION>_<architecture>.deb from the same rules.
# Included last from the top level, when every target exists.

# Each executable is the whole program: nothing of ours goes beside it.
if(WIN32)
  # The Windows package, `cpack -G ZIP`: kestrova-voicebot-<KESTROVA_VERSION>-win64.zip, with the
  # programs and the README in its folder and, under licenses/, the license texts of the libraries
  # linked into them (scripts/windows.sh installs those into its prefix).
  install(TARGETS kestrova-voicebot kestrova-release RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  install(DIRECTORY ${KESTROVA_WINDOWS_PREFIX}/share/licenses/ DESTINATION licenses)
  set(CPACK_PACKAGE_FILE_NAME kestrova-voicebot-${KESTROVA_VERSION}-win64)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS kestrova-voicebot kestrova-release RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/kestrova-voicebot)
endif()

set(CPACK_PACKAGE_NAME kestrova-voicebot)
set(CPACK_PACKAGE_VERSION ${KESTROVA_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrova)
set(CPACK_PACKAGE_CONTACT "Kestrova releases <releases@kestrova.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrova Enterprise Voice AI & IVR Gateway, with its release tool")
if(NOT WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The package's Depends: the Debian packages of the runtime libraries this build uses. They are
# named here rather than found by dpkg-shlibdeps, because the program opens the network, crypto and
# Unicode libraries by their sonames at run time, where no tool that reads the executable sees them.
# Each library is taken as the build finds it, and its package is the one that holds the real file
# behind the library's links.
function(_kestrova_debian_package_of file out)
  file(REAL_PATH "${file}" _real)
  # With merged /usr, dpkg may know a file of /usr/lib by its older name under /lib.
  string(REGEX REPLACE "^/usr/" "/" _alias "${_real}")
  foreach(_path IN ITEMS "${_real}" "${_alias}")
    execute_process(COMMAND ${KESTROVA_DPKG_QUERY} --search "${_path}" OUTPUT_VARIABLE _found RESULT_VARIABLE _status
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_status EQUAL 0 AND _found MATCHES "^([^:, ]+)")
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "No Debian package holds ${_real}, which the package would depend on")
endfunction()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  find_program(KESTROVA_DPKG_QUERY dpkg-query)
endif()
if(KESTROVA_DPKG_QUERY)
  # The C runtime, as the compiler links it (the C++ runtime is linked into the executables).
  set(_files)
  foreach(_runtime IN ITEMS libc.so.6)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime} OUTPUT_VARIABLE _file
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND _files "${_file}")
  endforeach()
  # libcurl, libcrypto, libsodium, libzstd and ICU's common library, by the names their find modules use.
  find_library(KESTROVA_RUNTIME_CURL NAMES curl DOC "libcurl, whose package the Debian package depends on")
  find_library(KESTROVA_RUNTIME_CRYPTO NAMES crypto DOC "libcrypto, whose package the Debian package depends on")
  find_library(KESTROVA_RUNTIME_SODIUM NAMES sodium DOC "libsodium, whose package the Debian package depends on")
  find_library(KESTROVA_RUNTIME_ICUUC NAMES icuuc DOC "ICU, whose package the Debian package depends on")
  find_library(KESTROVA_RUNTIME_ZSTD NAMES zstd DOC "libzstd, whose package the Debian package depends on")
  foreach(_library IN ITEMS KESTROVA_RUNTIME_CURL KESTROVA_RUNTIME_CRYPTO KESTROVA_RUNTIME_SODIUM
                            KESTROVA_RUNTIME_ICUUC KESTROVA_RUNTIME_ZSTD)
    if(NOT ${_library})
      message(FATAL_ERROR "${_library}: the library is not found, so the package cannot name its Debian package")
    endif()
    list(APPEND _files "${${_library}}")
  endforeach()
  set(_packages)
  foreach(_file IN LISTS _files)
    _kestrova_debian_package_of("${_file}" _package)
    list(APPEND _packages ${_package})
  endforeach()
  list(REMOVE_DUPLICATES _packages)
  list(JOIN _packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
  message(STATUS "The Debian package depends on: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()

# A package install belongs to the package manager: a program that rewrote /usr/bin itself would
# leave dpkg's files changed and its backup behind. cpack refuses to make the Debian package of a
# build that updates itself. The Windows zip is no such install: its user unpacks it into a folder
# of their own, where the program keeps itself up to date.
if(KESTROVA_SELF_UPDATE AND NOT WIN32)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/refuse_self_updating_package.cmake)
endif()

include(CPack)
