# Window tests run on a private Xvfb display per test program.
set_target_properties(tests_host PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/run-with-xvfb)
