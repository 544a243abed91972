# libFuzzer targets for the state readers of the console's devices and the
# retail hooks: a refused section leaves the object as it was, an accepted one
# writes back as read.

foreach(_fuzz Cpu GpuBridge Gp0Assembler Spu)
  brackenfold_fuzz_target(fuzz_state_${_fuzz} ${CMAKE_SOURCE_DIR}/tests/psx/fuzz/${_fuzz}FuzzState.cpp
                          LIBS brackenfold_psx)
endforeach()
brackenfold_fuzz_target(fuzz_state_RetailHooks ${CMAKE_SOURCE_DIR}/tests/game/fuzz/RetailHooksFuzzState.cpp
                        LIBS brackenfold_game)
