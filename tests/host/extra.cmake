# Window tests run on a private Xvfb display per test program.
set_target_properties(tests_host PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/run-with-xvfb)
# The movie player's tests play movies made by the movie writer.
target_link_libraries(tests_host PRIVATE brackenfold_movie_writer)
