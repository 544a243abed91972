// The brackenfold executable.
#include "brackenfold/app/Application.hpp"

int main(int argc, char** argv) { return brackenfold::app::applicationMain(argc, argv); }
