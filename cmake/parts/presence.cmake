# Rich presence: the chat client's application identifier is a build setting.
# 0 (the default) leaves the client inert; set your own application's
# identifier with -DBRACKENFOLD_DISCORD_APPLICATION_ID=<decimal>.

set(BRACKENFOLD_DISCORD_APPLICATION_ID "0" CACHE STRING
    "Discord application identifier for rich presence (unsigned decimal; 0 switches it off)")
if(NOT BRACKENFOLD_DISCORD_APPLICATION_ID MATCHES "^[0-9]+$")
  message(FATAL_ERROR "BRACKENFOLD_DISCORD_APPLICATION_ID must be an unsigned decimal number")
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/brackenfold/app/DiscordClient.cpp APPEND PROPERTY
             COMPILE_DEFINITIONS "BRACKENFOLD_DISCORD_APPLICATION_ID=${BRACKENFOLD_DISCORD_APPLICATION_ID}ULL")
