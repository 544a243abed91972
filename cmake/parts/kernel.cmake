# High-level kernel and memory-card images: libFuzzer targets for the card
# image's open and listing path and for the kernel's state reader.

foreach(_fuzz MemoryCard State)
  brackenfold_fuzz_target(fuzz_kernel_${_fuzz} ${CMAKE_SOURCE_DIR}/tests/psx/fuzz/KernelFuzz${_fuzz}.cpp
                          LIBS brackenfold_psx)
endforeach()
