# The sample disc's test discs and the sample's tests. The sample program and
# its disc are built in disc.cmake; this part comes after the movie writer
# (media.cmake), whose movie the disc carries.

add_dependencies(sample_disc sample_data sample_movies)

# brackenfold_sample_test_disc(<name> SCENARIO <file> [MOVIE <str> | NO_MOVIE] [LEVELS <file>])
#
# Writes build/sample/test-<name>.cue and .bin (MODE2/2352): the sample disc
# with <file> as its "SCENARIO.DAT" (and, with LEVELS <built file>, that file
# as its "XC/LEVELS.DAT"). The boot executable is the sample's own,
# so the retail identity accepts every test disc; the scenario file alone
# decides what the program does (see sample/main.c, readScenario). MOVIE puts
# another STR file in the place of "FE/MOVIES/SAMPLE.STR" (a generated file:
# the disc is rewritten when it changes); NO_MOVIE leaves it out, and the
# sample then plays none. The cue sheet is added to the target
# sample_test_discs.
if(NOT TARGET sample_test_discs)
  add_custom_target(sample_test_discs)
endif()
function(brackenfold_sample_test_disc name)
  cmake_parse_arguments(ARG "NO_MOVIE" "SCENARIO;MOVIE;LEVELS" "" ${ARGN})
  if(NOT ARG_SCENARIO)
    message(FATAL_ERROR "brackenfold_sample_test_disc(${name}) needs SCENARIO <file>")
  endif()
  get_filename_component(_scenario ${ARG_SCENARIO} ABSOLUTE)
  set(_dir ${BRACKENFOLD_SAMPLE_DIR})
  file(READ ${_dir}/disc.manifest _base)
  set(_movie)
  if(ARG_NO_MOVIE OR ARG_MOVIE)
    if(ARG_MOVIE)
      set(_movie ${ARG_MOVIE})
      set(_line "raw FE/MOVIES/SAMPLE.STR -> ${ARG_MOVIE}\n")
    else()
      set(_line "")
    endif()
    string(REGEX REPLACE "raw FE/MOVIES/SAMPLE\\.STR -> [^\n]*\n" "${_line}" _base "${_base}")
  endif()
  if(ARG_LEVELS)
    # Another level table in place of the sample's own "XC/LEVELS.DAT".
    string(REPLACE "XC/LEVELS.DAT -> ${_dir}/LEVELS.DAT" "XC/LEVELS.DAT -> ${ARG_LEVELS}" _base "${_base}")
  endif()
  file(CONFIGURE OUTPUT ${_dir}/test-${name}.manifest
       CONTENT "${_base}SCENARIO.DAT -> ${_scenario}\n" @ONLY)
  set(_cue ${_dir}/test-${name}.cue)
  add_custom_command(
    OUTPUT ${_cue} ${_dir}/test-${name}.bin
    COMMAND brackenfold-mkdisc --manifest ${_dir}/test-${name}.manifest --cue ${_cue}
            --mode MODE2/2352 --volume SLUS-07193 --depfile ${_dir}/test-${name}.d
    DEPENDS ${_dir}/test-${name}.manifest ${_scenario} ${_movie} ${ARG_LEVELS} brackenfold-mkdisc sample_disc
    DEPFILE ${_dir}/test-${name}.d
    COMMENT "Sample test disc test-${name}"
    VERBATIM)
  add_custom_target(sample_test_disc_${name} DEPENDS ${_cue})
  add_dependencies(sample_test_discs sample_test_disc_${name})
endfunction()

# Stops at `break 2` after 90 frames; ends at an unanswered kernel call
# (B0 03h) after 10 frames.
brackenfold_sample_test_disc(break-after-90 SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/break-after-90.dat)
brackenfold_sample_test_disc(kernel-boundary-10 SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/kernel-boundary-10.dat)
# Stop after 30 and 600 frames (1 s and 20 s): run-mode speed measurements,
# without the movie (its fade and playing time would hold the guest).
brackenfold_sample_test_disc(break-after-30 SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/break-after-30.dat NO_MOVIE)
brackenfold_sample_test_disc(break-after-600 SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/break-after-600.dat NO_MOVIE)
# Asks for more CD sectors than any disc holds after 30 frames.
brackenfold_sample_test_disc(cd-overread-30 SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/cd-overread-30.dat)
# Visits the front end's option menu before the level: the display page, its
# items changed one by one, the Sound page, the Licenses entry (frontend.c).
brackenfold_sample_test_disc(menu SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/menu.dat)

if(TARGET tests_game)
  add_dependencies(tests_game sample_disc sample_test_discs)
  target_link_libraries(tests_game PRIVATE brackenfold_psx brackenfold_disc)
  target_compile_definitions(tests_game PRIVATE
    BRACKENFOLD_SAMPLE_DIR="${BRACKENFOLD_SAMPLE_DIR}"
    BRACKENFOLD_SAMPLE_EXE="${BRACKENFOLD_SAMPLE_DIR}/SLUS_071.93"
    BRACKENFOLD_SAMPLE_ELF="${BRACKENFOLD_GUEST_DIR}/sample_boot.elf")
endif()
