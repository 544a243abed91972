# Quick saves: a libFuzzer target for the container and the machine-state
# payload reader, and the sample disc for the capture and restore benchmark.

brackenfold_fuzz_target(fuzz_quick_save ${CMAKE_SOURCE_DIR}/tests/session/fuzz/FuzzQuickSave.cpp LIBS brackenfold_session)

if(TARGET bench_quicksave)
  add_dependencies(bench_quicksave sample_disc)
  target_compile_definitions(bench_quicksave PRIVATE
    BRACKENFOLD_SAMPLE_CUE="${BRACKENFOLD_SAMPLE_DIR}/brackenfold-sample.cue")
endif()
