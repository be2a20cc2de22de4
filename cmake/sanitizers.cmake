# KESTROVA_SANITIZE: a comma-separated -fsanitize= list ("address,undefined", "thread"), empty for none.
set(KESTROVA_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")
if(KESTROVA_SANITIZE)
  add_compile_options(-fsanitize=${KESTROVA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KESTROVA_SANITIZE})
endif()
if(KESTROVA_SANITIZE MATCHES "thread")
  # The thread sanitizer cannot follow the memory fences Asio puts around handler calls; every
  # handler already reaches its thread through the scheduler's mutex, which the sanitizer sees.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
endif()
