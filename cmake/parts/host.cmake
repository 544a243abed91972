# Host presentation and input: the host window object over the Vantoria layer,
# pad input and the "input.ini" reader with its libFuzzer target.

find_package(SDL2 REQUIRED)
# The movie player decodes with the media codecs.
brackenfold_subsystem(host DEPS brackenfold_psx brackenfold_media brackenfold_core vantoria SDL2::SDL2)

brackenfold_fuzz_target(fuzz_host_InputConfig ${CMAKE_SOURCE_DIR}/tests/host/fuzz/FuzzInputConfig.cpp
                        LIBS brackenfold_host)
