# Application shell: the desktop screen size comes from SDL, and the settings
# reader and command-line parser get libFuzzer targets.

find_package(SDL2 REQUIRED)
get_target_property(_shell_platform_type brackenfold_platform TYPE)
if(_shell_platform_type STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(brackenfold_platform INTERFACE SDL2::SDL2)
else()
  target_link_libraries(brackenfold_platform PUBLIC SDL2::SDL2)
endif()

foreach(_fuzz LauncherSettings CommandLine)
  brackenfold_fuzz_target(fuzz_shell_${_fuzz} ${CMAKE_SOURCE_DIR}/tests/app/fuzz/Fuzz${_fuzz}.cpp
                          LIBS brackenfold_app)
endforeach()
