#pragma once

// The hook lookup lives below the console library (the CPU consults it); the
// game library uses it under its usual name, next to its own hook helpers.

#include "brackenfold/game/GuestHook.hpp"
#include "brackenfold/hooks/HookTable.hpp"
