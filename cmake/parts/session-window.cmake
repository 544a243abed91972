# Test discs of the run-mode window tests (after sample.cmake, whose test-disc
# function they use): the sample with a level table of named level kinds for
# rich presence, and one whose game changes a culling site.

set(_presence_levels ${BRACKENFOLD_SAMPLE_DIR}/PRESENCE-LEVELS.DAT)
add_custom_command(
  OUTPUT ${_presence_levels}
  COMMAND ${MIPSEL_GCC} ${_sample_cflags} -c ${CMAKE_SOURCE_DIR}/sample/scenarios/presence-levels.s
          -o ${_sample_obj_dir}/presence-levels.o
  COMMAND ${MIPSEL_OBJCOPY} -O binary -j .data ${_sample_obj_dir}/presence-levels.o ${_presence_levels}
  DEPENDS ${CMAKE_SOURCE_DIR}/sample/scenarios/presence-levels.s
  COMMENT "Sample data file PRESENCE-LEVELS.DAT"
  VERBATIM)
# Stops at `break 2` after 150 frames: both petals of Chinatown and the boss.
brackenfold_sample_test_disc(presence SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/break-after-150.dat
                             LEVELS ${_presence_levels})
# Rewrites a word the widescreen culling patch must find (with an equivalent
# instruction) before the first frame and plays on: F8 is refused.
brackenfold_sample_test_disc(cull-rewritten SCENARIO ${CMAKE_SOURCE_DIR}/sample/scenarios/cull-rewritten.dat)
