# Test discs for movies in run mode: the sample with a movie the player
# refuses (frame rate above 120, a damaged picture sector halfway), and the
# sample without its movie (for the run test that compares the game's sound
# with a probe's capture, which a movie would interrupt).

brackenfold_sample_test_disc(movie-bad-frame-rate SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/break-after-90.dat
                             MOVIE ${BRACKENFOLD_BAD_FRAME_RATE_MOVIE})
brackenfold_sample_test_disc(movie-damaged-sector SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/break-after-90.dat
                             MOVIE ${BRACKENFOLD_DAMAGED_SECTOR_MOVIE})
brackenfold_sample_test_disc(break-after-90-no-movie SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/break-after-90.dat
                             NO_MOVIE)
add_dependencies(sample_test_disc_movie-bad-frame-rate sample_damaged_movies)
add_dependencies(sample_test_disc_movie-damaged-sector sample_damaged_movies)

if(TARGET tests_app)
  target_compile_definitions(tests_app PRIVATE
    BRACKENFOLD_SAMPLE_MOVIE="${BRACKENFOLD_SAMPLE_MOVIE}")
endif()
if(TARGET bench_movie_present)
  target_link_libraries(bench_movie_present PRIVATE brackenfold_movie_writer)
endif()
