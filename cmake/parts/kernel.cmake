# High-level kernel and memory-card images: libFuzzer targets for the card
# image's open and listing path and for the kernel's state reader.

if(BRACKENFOLD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BRACKENFOLD_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  foreach(_fuzz MemoryCard State)
    add_executable(fuzz_kernel_${_fuzz} ${CMAKE_SOURCE_DIR}/tests/psx/fuzz/KernelFuzz${_fuzz}.cpp)
    target_compile_options(fuzz_kernel_${_fuzz} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_kernel_${_fuzz} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_kernel_${_fuzz} PRIVATE brackenfold_psx)
  endforeach()
endif()
