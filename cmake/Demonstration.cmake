# SPDX-License-Identifier: MIT
# add_demonstration(NAME SOURCE)
#
# Declares one of the demonstration programs. Each is a single C++ file that
# uses only <cstdio> and POSIX calls, so it is linked by the C driver: the
# binary then needs the C library alone, and the buffering it shows is the
# C library's own.
#
# On Linux they are linked statically by default: a run then skips the
# dynamic loader, which is most of what such a short program costs (the
# figures are in the README, the benchmark in bench/). macOS has no static
# C library, so there they stay dynamic.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_forkkit_static_default ON)
else()
  set(_forkkit_static_default OFF)
endif()
option(FORKKIT_STATIC_DEMONSTRATIONS "Link the demonstration programs statically"
  ${_forkkit_static_default})

function(add_demonstration name source)
  add_executable(${name} ${source})
  target_compile_features(${name} PRIVATE cxx_std_20)
  set_target_properties(${name} PROPERTIES
    CXX_EXTENSIONS OFF
    LINKER_LANGUAGE C)
  if(FORKKIT_STATIC_DEMONSTRATIONS)
    target_link_options(${name} PRIVATE -static)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The benchmark builds each program again, linked both ways.
  set_property(GLOBAL APPEND PROPERTY FORKKIT_DEMONSTRATIONS ${name})
endfunction()
