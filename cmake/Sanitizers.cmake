# SPDX-License-Identifier: MIT
# FORKKIT_SANITIZERS: a list such as "address;undefined", set by the
# development presets. The tests and the tracer link forkkit::sanitizers;
# the demonstration programs never do, so that they stay what they teach:
# small binaries that need the C library alone.
set(FORKKIT_SANITIZERS "" CACHE STRING "Sanitizers for the tests and the tracer, e.g. address;undefined")

add_library(forkkit_sanitizers INTERFACE)
add_library(forkkit::sanitizers ALIAS forkkit_sanitizers)
if(FORKKIT_SANITIZERS)
  list(JOIN FORKKIT_SANITIZERS "," _forkkit_sanitize)
  target_compile_options(forkkit_sanitizers INTERFACE
    -fsanitize=${_forkkit_sanitize} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(forkkit_sanitizers INTERFACE -fsanitize=${_forkkit_sanitize})
endif()
