# R3000A interpreter: the differential guest program (the same C source runs
# on the guest and natively) and the interpreter benchmark's include path.

if(TARGET tests_psx)
  # Division in the guest must not trap on zero divisors (teq is not an
  # R3000A instruction the machine implements); the flag is local to this
  # program.
  set(_cpu_saved_guest_cflags ${BRACKENFOLD_GUEST_CFLAGS})
  list(APPEND BRACKENFOLD_GUEST_CFLAGS -mno-check-zero-division)
  brackenfold_guest_program(cpu_differential
    SOURCES ${CMAKE_SOURCE_DIR}/tests/psx/guest_c/crt0.s
            ${CMAKE_SOURCE_DIR}/tests/psx/guest_c/differential.c)
  set(BRACKENFOLD_GUEST_CFLAGS ${_cpu_saved_guest_cflags})
  add_dependencies(tests_psx guest_cpu_differential)
endif()

if(TARGET bench_interpreter)
  target_include_directories(bench_interpreter PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
