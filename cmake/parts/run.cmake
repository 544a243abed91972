# Run mode: its end-to-end tests read the window back from the X server and
# close it the way a window manager does, through Xlib.

if(TARGET tests_app)
  find_package(X11 REQUIRED)
  target_link_libraries(tests_app PRIVATE X11::X11)
endif()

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
