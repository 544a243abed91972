# The fuzz targets' seed corpus, made from the sample disc at build time: its
# own files and the state of a probe session of it (tools/fuzz_seeds). Each
# target's seeds land in ${BRACKENFOLD_FUZZ_SEEDS_DIR}/<target>/, which
# scripts/fuzz-smoke passes to the target beside its working corpus.

if(BRACKENFOLD_FUZZ)
  set(BRACKENFOLD_FUZZ_SEEDS_DIR ${CMAKE_BINARY_DIR}/fuzz-seeds CACHE INTERNAL "")
  add_executable(brackenfold-fuzz-seeds ${CMAKE_SOURCE_DIR}/tools/fuzz_seeds/main.cpp)
  target_link_libraries(brackenfold-fuzz-seeds PRIVATE brackenfold_app)
  target_compile_definitions(brackenfold-fuzz-seeds PRIVATE BRACKENFOLD_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(_stamp ${BRACKENFOLD_FUZZ_SEEDS_DIR}/.stamp)
  add_custom_command(
    OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${BRACKENFOLD_FUZZ_SEEDS_DIR}
    COMMAND brackenfold-fuzz-seeds ${BRACKENFOLD_SAMPLE_DIR}/brackenfold-sample.cue ${BRACKENFOLD_FUZZ_SEEDS_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS brackenfold-fuzz-seeds sample_disc ${CMAKE_SOURCE_DIR}/resources/input.ini
    COMMENT "Fuzz seeds from the sample disc"
    VERBATIM)
  add_custom_target(fuzz_seeds DEPENDS ${_stamp})
  add_dependencies(fuzz_all fuzz_seeds)
endif()
