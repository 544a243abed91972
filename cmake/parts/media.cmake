# Movie codecs: the STR movie writer (a library for tests and the
# brackenfold-mkstr tool), the sample movie, and the media fuzz target.

add_library(brackenfold_movie_writer STATIC
  ${CMAKE_SOURCE_DIR}/tools/movie_writer/MovieWriter.cpp)
target_include_directories(brackenfold_movie_writer PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(brackenfold_movie_writer PUBLIC brackenfold_media)

add_executable(brackenfold-mkstr ${CMAKE_SOURCE_DIR}/tools/movie_writer/mkstr.cpp)
target_link_libraries(brackenfold-mkstr PRIVATE brackenfold_movie_writer)

# The sample disc carries this as FE/MOVIES/SAMPLE.STR.
set(BRACKENFOLD_SAMPLE_MOVIE ${CMAKE_BINARY_DIR}/sample/movies/SAMPLE.STR CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${BRACKENFOLD_SAMPLE_MOVIE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/sample/movies
  COMMAND brackenfold-mkstr --seconds 4 ${BRACKENFOLD_SAMPLE_MOVIE}
  DEPENDS brackenfold-mkstr
  COMMENT "Writing the sample movie SAMPLE.STR"
  VERBATIM)
add_custom_target(sample_movies ALL DEPENDS ${BRACKENFOLD_SAMPLE_MOVIE})

if(TARGET tests_media)
  target_link_libraries(tests_media PRIVATE brackenfold_movie_writer)
  add_dependencies(tests_media sample_movies)
  find_program(BRACKENFOLD_FFMPEG ffmpeg)
  if(BRACKENFOLD_FFMPEG)
    target_compile_definitions(tests_media PRIVATE BRACKENFOLD_FFMPEG="${BRACKENFOLD_FFMPEG}")
  endif()
endif()

if(TARGET bench_movie)
  target_link_libraries(bench_movie PRIVATE brackenfold_movie_writer)
endif()

brackenfold_fuzz_target(fuzz_media ${CMAKE_SOURCE_DIR}/tests/media/fuzz/MediaFuzz.cpp
                        LIBS brackenfold_media)

# Damaged versions of the sample movie for the player's failure tests: a
# frame rate above 120, and a picture sector the decoder refuses halfway.
set(BRACKENFOLD_BAD_FRAME_RATE_MOVIE ${CMAKE_BINARY_DIR}/sample/movies/BAD-FRAME-RATE.STR CACHE INTERNAL "")
set(BRACKENFOLD_DAMAGED_SECTOR_MOVIE ${CMAKE_BINARY_DIR}/sample/movies/DAMAGED-SECTOR.STR CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${BRACKENFOLD_BAD_FRAME_RATE_MOVIE} ${BRACKENFOLD_DAMAGED_SECTOR_MOVIE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/sample/movies
  COMMAND brackenfold-mkstr --seconds 4 --damage frame-rate ${BRACKENFOLD_BAD_FRAME_RATE_MOVIE}
  COMMAND brackenfold-mkstr --seconds 4 --damage sector ${BRACKENFOLD_DAMAGED_SECTOR_MOVIE}
  DEPENDS brackenfold-mkstr
  COMMENT "Writing the damaged test movies"
  VERBATIM)
add_custom_target(sample_damaged_movies DEPENDS ${BRACKENFOLD_BAD_FRAME_RATE_MOVIE} ${BRACKENFOLD_DAMAGED_SECTOR_MOVIE})
