# project_warnings: the warning flags every target of ours compiles with.
option(KESTROVA_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough
  # GCC 12, once Asio's scheduler is inlined at -O2, reports a null dereference on a pointer the
  # scheduler has just tested: a false positive that no code of ours can avoid. The check is off
  # for the targets that compile Asio (marked by kestrova_uses_asio) and on for every other one.
  $<$<NOT:$<BOOL:$<TARGET_PROPERTY:KESTROVA_USES_ASIO>>>:-Wnull-dereference>
  $<$<BOOL:${KESTROVA_WARNINGS_AS_ERRORS}>:-Werror>)

# kestrova_uses_asio(<target>...): marks targets whose files include Asio (see above).
function(kestrova_uses_asio)
  set_target_properties(${ARGN} PROPERTIES KESTROVA_USES_ASIO ON)
endfunction()
