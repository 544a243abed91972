// The program as a build with a rich-presence application identifier would
// be, for the tests that run it against the stand-in chat client. The
// identifier is made up: it only has to reach the handshake.
#include "brackenfold/app/Application.hpp"

int main(int argc, char** argv) {
    return brackenfold::app::applicationMain(argc, argv, {BRACKENFOLD_TEST_DISCORD_APPLICATION_ID});
}
