# Rich presence: the chat client's application identifier is a build setting.
# 0 (the default) leaves rich presence off; set your own application's
# identifier with -DBRACKENFOLD_DISCORD_APPLICATION_ID=<decimal>. Only the
# program's entry gets it, so the libraries hold no identifier.

set(BRACKENFOLD_DISCORD_APPLICATION_ID "0" CACHE STRING
    "Discord application identifier for rich presence (unsigned decimal; 0 switches it off)")
if(NOT BRACKENFOLD_DISCORD_APPLICATION_ID MATCHES "^[0-9]+$")
  message(FATAL_ERROR "BRACKENFOLD_DISCORD_APPLICATION_ID must be an unsigned decimal number")
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/program/main.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS "BRACKENFOLD_DISCORD_APPLICATION_ID=${BRACKENFOLD_DISCORD_APPLICATION_ID}ULL")

# A test-only build of the program with a made-up identifier, so that the
# window tests can watch run mode talk to the stand-in chat client.
if(TARGET tests_app)
  set(BRACKENFOLD_TEST_DISCORD_APPLICATION_ID 424242424242424242)
  add_executable(brackenfold_presence_program ${CMAKE_SOURCE_DIR}/tests/app/program/PresenceProgram.cpp)
  target_compile_definitions(brackenfold_presence_program PRIVATE
    BRACKENFOLD_TEST_DISCORD_APPLICATION_ID=${BRACKENFOLD_TEST_DISCORD_APPLICATION_ID}ULL)
  target_link_libraries(brackenfold_presence_program PRIVATE brackenfold_app)
  add_dependencies(tests_app brackenfold_presence_program)
  target_compile_definitions(tests_app PRIVATE
    BRACKENFOLD_PRESENCE_EXECUTABLE="$<TARGET_FILE:brackenfold_presence_program>"
    BRACKENFOLD_TEST_DISCORD_APPLICATION_ID="${BRACKENFOLD_TEST_DISCORD_APPLICATION_ID}"
    BRACKENFOLD_CONFIGURED_DISCORD_APPLICATION_ID=${BRACKENFOLD_DISCORD_APPLICATION_ID}ULL)
endif()
