# Run mode: its end-to-end tests read the window back from the X server and
# close it the way a window manager does, through Xlib.

find_package(X11 REQUIRED)
foreach(_run_tests tests_app tests_session)
  if(TARGET ${_run_tests})
    target_link_libraries(${_run_tests} PRIVATE X11::X11)
  endif()
endforeach()

if(TARGET bench_present)
  add_dependencies(bench_present sample_disc)
  target_compile_definitions(bench_present PRIVATE
    BRACKENFOLD_SAMPLE_CUE="${BRACKENFOLD_SAMPLE_DIR}/brackenfold-sample.cue")
endif()

if(TARGET bench_runmode)
  add_dependencies(bench_runmode brackenfold sample_test_discs)
  target_compile_definitions(bench_runmode PRIVATE
    BRACKENFOLD_EXECUTABLE="$<TARGET_FILE:brackenfold>"
    BRACKENFOLD_SAMPLE_DIR="${BRACKENFOLD_SAMPLE_DIR}")
endif()
