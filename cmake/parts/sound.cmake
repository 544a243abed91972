# Host audio output and the presenter's packet filter: the host library plays
# sound through OpenAL Soft and re-bases packets with the game's fade
# stretching. The filter's fuzz target.

find_package(OpenAL REQUIRED)
target_link_libraries(brackenfold_host PUBLIC OpenAL::OpenAL brackenfold_game)

brackenfold_fuzz_target(fuzz_host_PresenterPacketFilter
  ${CMAKE_SOURCE_DIR}/tests/host/fuzz/FuzzPresenterPacketFilter.cpp
  LIBS brackenfold_host)

# The GP0 dump reader's fuzz target.
brackenfold_fuzz_target(fuzz_host_Gp0Dump
  ${CMAKE_SOURCE_DIR}/tests/host/fuzz/FuzzGp0Dump.cpp
  LIBS brackenfold_host)

# The movie's window tests measure frames and sound against the wall clock
# (a sanitizer build plays them at the edge of real time): each runs alone,
# so that no other test shares its load. (Run after the discovered tests are
# defined; the list of tests_app exists once the program has been built.)
if(TARGET tests_app)
  file(WRITE ${CMAKE_BINARY_DIR}/tests/app-load-test.cmake
       "if(EXISTS \"${CMAKE_BINARY_DIR}/tests/tests_app\")\n"
       "  set_tests_properties(RunModeMovieTest.TheSampleMoviePlaysInTheWindowFittedToFourByThreeWithItsTone\n"
       "    RunModeMovieTest.TheNoticesViewerOpensOverThePlayingMovie\n"
       "    RunModeMovieTest.TheGamesSoundRunsWithoutAPauseAroundTheMovieAndNothingComesBackAfterIt\n"
       "    PROPERTIES RUN_SERIAL TRUE)\n"
       "endif()\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR}/tests APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_BINARY_DIR}/tests/app-load-test.cmake)
endif()
