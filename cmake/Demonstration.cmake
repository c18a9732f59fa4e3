# add_demonstration(NAME SOURCE)
#
# Declares one of the demonstration programs. Each is a single C++ file that
# uses only <cstdio> and POSIX calls, so it is linked by the C driver: the
# binary then needs the C library alone, and the buffering it shows is the
# C library's own.
function(add_demonstration name source)
  add_executable(${name} ${source})
  target_compile_features(${name} PRIVATE cxx_std_20)
  set_target_properties(${name} PROPERTIES
    CXX_EXTENSIONS OFF
    LINKER_LANGUAGE C)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
