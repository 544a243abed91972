# Block back-ends: the CPU benchmark's guest workload (C, ALU, loads, stores,
# branches), used by the benchmark and by the back-end equivalence tests; a
# program that keeps rewriting code, for the code space's tests and bench; and
# one that enters code at every word of RAM's views, for the bound on what
# the back-ends hold.

if(TARGET tests_psx OR TARGET bench_backends)
  brackenfold_guest_program(cpu_bound
    SOURCES ${CMAKE_SOURCE_DIR}/bench/guest/crt0_loop.s
            ${CMAKE_SOURCE_DIR}/bench/guest/cpu_bound.c)
  brackenfold_guest_program(code_churn SOURCES ${CMAKE_SOURCE_DIR}/bench/guest/code_churn.s)
  brackenfold_guest_program(every_word SOURCES ${CMAKE_SOURCE_DIR}/bench/guest/every_word.s)
endif()
if(TARGET tests_psx)
  add_dependencies(tests_psx guest_cpu_bound guest_code_churn guest_every_word)
endif()
if(TARGET bench_backends)
  target_include_directories(bench_backends PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(bench_backends guest_cpu_bound guest_code_churn guest_every_word)
endif()
