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
