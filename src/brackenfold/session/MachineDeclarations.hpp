#pragma once

// The console's parts and the game layer's hook sets, declared for the app's
// headers that name them only by reference or pointer.

namespace brackenfold::psx {
class R3000Cpu;
class GuestAddressSet;
class GpuCommandBridge;
class Gp0Assembler;
class Spu;
} // namespace brackenfold::psx

namespace brackenfold::game {
class RetailHooks;
class HookTable;
} // namespace brackenfold::game
