# libFuzzer targets (clang only). In a fuzz build every library is compiled
# with coverage feedback and ASan+UBSan, so findings inside the parsers show.
#
#   brackenfold_fuzz_target(<name> <source> LIBS <libraries...>)

if(BRACKENFOLD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BRACKENFOLD_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_all)
endif()

function(brackenfold_fuzz_target name source)
  if(NOT BRACKENFOLD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(fuzz_all ${name})
endfunction()
