// The brackenfold executable.
#include "brackenfold/app/Application.hpp"

#ifndef BRACKENFOLD_DISCORD_APPLICATION_ID
#error "BRACKENFOLD_DISCORD_APPLICATION_ID comes from the build (the cache value of the same name)"
#endif

// Hands the arguments and the build's Discord application ID to applicationMain and returns its
// exit code.
int main(int argc, char** argv) {
    return brackenfold::app::applicationMain(argc, argv, {BRACKENFOLD_DISCORD_APPLICATION_ID});
}
