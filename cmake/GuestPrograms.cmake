# Guest programs: MIPS sources built by Debian's mipsel cross toolchain into
# raw R3000A binaries at build time.
#
#   brackenfold_guest_program(<name> SOURCES <a.s> [<b.c> ...]
#                             [TEXT_ADDRESS 0x80010000] [LINKER_SCRIPT <file>]
#                             [INCLUDES <dir> ...])
#
# Produces ${BRACKENFOLD_GUEST_DIR}/<name>.elf and <name>.bin (the image that
# starts at TEXT_ADDRESS) and a target guest_<name>. Assembly sources should
# say `.set noreorder` and `.set nomacro` so hazards stay as written.

find_program(MIPSEL_GCC mipsel-linux-gnu-gcc)
find_program(MIPSEL_OBJCOPY mipsel-linux-gnu-objcopy)
if(NOT MIPSEL_GCC OR NOT MIPSEL_OBJCOPY)
  message(FATAL_ERROR "The mipsel cross toolchain is missing: run scripts/setup "
                      "(packages gcc-mipsel-linux-gnu and binutils-mipsel-linux-gnu).")
endif()

set(BRACKENFOLD_GUEST_DIR ${CMAKE_BINARY_DIR}/guest CACHE INTERNAL "")
file(MAKE_DIRECTORY ${BRACKENFOLD_GUEST_DIR})

set(BRACKENFOLD_GUEST_CFLAGS
  -march=r3000 -mabi=32 -EL -mno-abicalls -fno-pic -G0 -msoft-float
  -nostdlib -ffreestanding -fno-builtin -O2 -mno-gpopt)

function(brackenfold_guest_program name)
  cmake_parse_arguments(ARG "" "TEXT_ADDRESS;LINKER_SCRIPT" "SOURCES;INCLUDES" ${ARGN})
  if(NOT ARG_TEXT_ADDRESS)
    set(ARG_TEXT_ADDRESS 0x80010000)
  endif()
  set(_elf ${BRACKENFOLD_GUEST_DIR}/${name}.elf)
  set(_bin ${BRACKENFOLD_GUEST_DIR}/${name}.bin)
  set(_srcs)
  foreach(s ${ARG_SOURCES})
    get_filename_component(_abs ${s} ABSOLUTE)
    list(APPEND _srcs ${_abs})
  endforeach()
  set(_incs)
  set(_incdeps)
  foreach(i ${ARG_INCLUDES})
    get_filename_component(_abs ${i} ABSOLUTE)
    list(APPEND _incs -I${_abs})
    # Assembly include files (`.include "x.inc"`) rebuild the program.
    file(GLOB _inc_files CONFIGURE_DEPENDS ${_abs}/*.inc)
    list(APPEND _incdeps ${_inc_files})
  endforeach()
  if(ARG_LINKER_SCRIPT)
    get_filename_component(_ld ${ARG_LINKER_SCRIPT} ABSOLUTE)
    set(_link -Wl,-T,${_ld})
    set(_lddep ${_ld})
  else()
    set(_link -Wl,-Ttext=${ARG_TEXT_ADDRESS} -Wl,-e,0)
    set(_lddep)
  endif()
  add_custom_command(
    OUTPUT ${_elf} ${_bin}
    COMMAND ${MIPSEL_GCC} ${BRACKENFOLD_GUEST_CFLAGS} ${_incs} ${_srcs}
            -static -Wl,--build-id=none -Wl,-N ${_link} -o ${_elf}
    COMMAND ${MIPSEL_OBJCOPY} -O binary -R .MIPS.abiflags -R .reginfo ${_elf} ${_bin}
    DEPENDS ${_srcs} ${_lddep} ${_incdeps}
    COMMENT "Guest program ${name}"
    VERBATIM)
  add_custom_target(guest_${name} DEPENDS ${_bin})
endfunction()
