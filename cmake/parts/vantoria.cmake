# The compatibility layer: its own library (SDL 2 and OpenGL only; OpenGL
# entry points come from the driver through SDL), its tests under a private
# Xvfb display, its fuzz target and its benchmark.

find_package(SDL2 REQUIRED)
file(GLOB _vantoria_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Vantoria/src/*.cpp)
add_library(vantoria STATIC ${_vantoria_sources})
target_include_directories(vantoria PUBLIC ${CMAKE_SOURCE_DIR}/Vantoria/include
                                    PRIVATE ${CMAKE_SOURCE_DIR}/Vantoria/src)
target_link_libraries(vantoria PUBLIC SDL2::SDL2 Threads::Threads)

if(BRACKENFOLD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB _vantoria_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/Vantoria/*.cpp)
  add_executable(tests_vantoria ${_vantoria_tests})
  target_include_directories(tests_vantoria PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/Vantoria/src)
  target_link_libraries(tests_vantoria PRIVATE vantoria GTest::gtest GTest::gtest_main Threads::Threads)
  # Every test process runs on a display of its own (Xvfb picks a free
  # number), so the window tests need no desktop and are safe under ctest -j.
  set_target_properties(tests_vantoria PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/run-with-xvfb)
  gtest_discover_tests(tests_vantoria WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                       DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endif()

brackenfold_fuzz_target(fuzz_vantoria_parser ${CMAKE_SOURCE_DIR}/tests/Vantoria/fuzz/FuzzParser.cpp
                        LIBS vantoria)

if(TARGET bench_vantoria)
  target_link_libraries(bench_vantoria PRIVATE vantoria)
endif()
