# Guest session and program entry: the host library (it holds the WAV writer
# so far), the embedded resources, the brackenfold executable, and the wiring
# of the end-to-end tests.

if(NOT TARGET brackenfold_host)
  brackenfold_subsystem(host DEPS brackenfold_psx brackenfold_core)
endif()
target_link_libraries(brackenfold_session PUBLIC brackenfold_host)

# --- Embedded resources --------------------------------------------------------
# id=file pairs, "|" between them; a missing or empty file has no row.
set(_session_resources
    "102=${CMAKE_SOURCE_DIR}/resources/notice-provenance.md|103=${CMAKE_SOURCE_DIR}/resources/notice-apache-2.0.txt|106=${CMAKE_SOURCE_DIR}/resources/notice-sdl2.txt|107=${CMAKE_SOURCE_DIR}/resources/notice-openal-soft.txt|108=${CMAKE_SOURCE_DIR}/resources/notice-fmt.txt|201=${CMAKE_SOURCE_DIR}/resources/input.ini")
set(_session_resources_cpp ${CMAKE_BINARY_DIR}/generated/brackenfold/platform/EmbeddedResourceData.cpp)
file(GLOB _session_resource_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
add_custom_command(
  OUTPUT ${_session_resources_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/brackenfold/platform
  COMMAND ${CMAKE_COMMAND} -DOUT=${_session_resources_cpp} "-DRESOURCES=${_session_resources}"
          -P ${CMAKE_SOURCE_DIR}/resources/EmbedResources.cmake
  DEPENDS ${_session_resource_files}
  COMMENT "Embedded resources"
  VERBATIM)
target_sources(brackenfold_platform PRIVATE ${_session_resources_cpp})

# --- The program -------------------------------------------------------------
add_executable(brackenfold ${CMAKE_SOURCE_DIR}/src/program/main.cpp)
target_link_libraries(brackenfold PRIVATE brackenfold_app)

# --- Tests -------------------------------------------------------------------
# The quick-save tests of the session also run the built program.
foreach(_session_tests tests_app tests_session)
  if(TARGET ${_session_tests})
    add_dependencies(${_session_tests} brackenfold)
    target_compile_definitions(${_session_tests} PRIVATE BRACKENFOLD_EXECUTABLE="$<TARGET_FILE:brackenfold>")
  endif()
  if(TARGET ${_session_tests} AND TARGET sample_disc)
    add_dependencies(${_session_tests} sample_disc)
    if(TARGET sample_test_discs)
      add_dependencies(${_session_tests} sample_test_discs)
    endif()
    target_compile_definitions(${_session_tests} PRIVATE
      BRACKENFOLD_SAMPLE_DIR="${BRACKENFOLD_SAMPLE_DIR}"
      BRACKENFOLD_SAMPLE_CUE="${BRACKENFOLD_SAMPLE_DIR}/brackenfold-sample.cue"
      BRACKENFOLD_SAMPLE_EXE="${BRACKENFOLD_SAMPLE_DIR}/SLUS_071.93"
      BRACKENFOLD_SAMPLE_GAME_DIR="${BRACKENFOLD_SAMPLE_GAME_DIR}")
  endif()
endforeach()
if(TARGET bench_probe)
  add_dependencies(bench_probe sample_disc)
  target_compile_definitions(bench_probe PRIVATE
    BRACKENFOLD_SAMPLE_CUE="${BRACKENFOLD_SAMPLE_DIR}/brackenfold-sample.cue")
endif()
