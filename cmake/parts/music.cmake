# The sample's music: the ADPCM encoder and instrument bank (a library for
# tests and the brackenfold-mkmusic tool) and the bank as guest assembly,
# which the sample's build (disc.cmake) links into the boot executable.

add_library(brackenfold_music_writer STATIC
  ${CMAKE_SOURCE_DIR}/tools/music_writer/Adpcm.cpp
  ${CMAKE_SOURCE_DIR}/tools/music_writer/MusicBank.cpp)
target_include_directories(brackenfold_music_writer PUBLIC ${CMAKE_SOURCE_DIR}/tools)

add_executable(brackenfold-mkmusic ${CMAKE_SOURCE_DIR}/tools/music_writer/mkmusic.cpp)
target_link_libraries(brackenfold-mkmusic PRIVATE brackenfold_music_writer)

add_custom_command(
  OUTPUT ${BRACKENFOLD_SAMPLE_DIR}/music_bank.s
  COMMAND brackenfold-mkmusic ${BRACKENFOLD_SAMPLE_DIR}/music_bank.s
  DEPENDS brackenfold-mkmusic
  COMMENT "Writing the sample's music bank"
  VERBATIM)

if(TARGET tests_media)
  target_link_libraries(tests_media PRIVATE brackenfold_music_writer)
endif()
