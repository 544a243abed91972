# Disc image: the disc tools (ISO9660 writer, PS-X EXE writer, identity tool),
# the sample disc, the retail identity constants, test wiring and fuzz targets.

set(_disc_tools ${CMAKE_SOURCE_DIR}/tools)
add_library(brackenfold_disc_tools STATIC
  ${_disc_tools}/disc_writer/RawSector.cpp
  ${_disc_tools}/disc_writer/DiscWriter.cpp
  ${_disc_tools}/disc_writer/DiscManifest.cpp
  ${_disc_tools}/psx_exe_writer/PsxExeWriter.cpp
  ${_disc_tools}/identity/RetailIdentityFile.cpp)
target_include_directories(brackenfold_disc_tools PUBLIC ${_disc_tools})
target_link_libraries(brackenfold_disc_tools PUBLIC brackenfold_disc brackenfold_core)

add_executable(brackenfold-mkdisc ${_disc_tools}/disc_writer/main.cpp)
target_link_libraries(brackenfold-mkdisc PRIVATE brackenfold_disc_tools)
add_executable(brackenfold-mkexe ${_disc_tools}/psx_exe_writer/main.cpp)
target_link_libraries(brackenfold-mkexe PRIVATE brackenfold_disc_tools)
add_executable(brackenfold-identity ${_disc_tools}/identity/main.cpp)
target_link_libraries(brackenfold-identity PRIVATE brackenfold_disc_tools)

# --- The sample disc -------------------------------------------------------
# sample/ holds the program's sources and the disc manifest; the build writes
# the boot executable, the disc in three track modes and the identity file.
set(BRACKENFOLD_SAMPLE_DIR ${CMAKE_BINARY_DIR}/sample)
file(MAKE_DIRECTORY ${BRACKENFOLD_SAMPLE_DIR})
set(_sample_src ${CMAKE_SOURCE_DIR}/sample)
set(_sample_exe ${BRACKENFOLD_SAMPLE_DIR}/SLUS_071.93)

# The program is compiled first; the linker script is then written from the
# objects' ".retail.<address>" sections (sample/layout.cmake), so a routine at
# a new fixed address needs only its section in the sources. C code with
# absolute addresses must be linked as a fixed-address executable (-no-pie
# -static): Debian's cross gcc links position-independent by default.
set(_sample_elf ${BRACKENFOLD_GUEST_DIR}/sample_boot.elf)
set(_sample_bin ${BRACKENFOLD_GUEST_DIR}/sample_boot.bin)
set(_sample_obj_dir ${BRACKENFOLD_SAMPLE_DIR}/objects)
file(MAKE_DIRECTORY ${_sample_obj_dir})
set(_sample_sources ${_sample_src}/crt0.s ${_sample_src}/retail_routines.s ${_sample_src}/retime_routines.s
    ${_sample_src}/ledge_routines.s ${_sample_src}/main.c ${_sample_src}/view.c
    ${_sample_src}/frontend.c ${_sample_src}/ladder.c ${_sample_src}/ladder_routines.s)
# The scene over the level and its pictures; the pictures are also written
# alone to scene-data.bin, for tests that check what the window shows.
list(APPEND _sample_sources ${_sample_src}/scene.c ${_sample_src}/scene_data.s)
# The player, moved by the pad through the game's motion routines.
list(APPEND _sample_sources ${_sample_src}/player.c)
# The music and its instrument bank (written by brackenfold-mkmusic, music.cmake).
list(APPEND _sample_sources ${_sample_src}/music.c ${BRACKENFOLD_SAMPLE_DIR}/music_bank.s)
set(_sample_scene_data ${BRACKENFOLD_SAMPLE_DIR}/scene-data.bin)
set(_sample_objects)
foreach(_source ${_sample_sources})
  get_filename_component(_stem ${_source} NAME_WE)
  list(APPEND _sample_objects ${_sample_obj_dir}/${_stem}.o)
endforeach()
file(GLOB _sample_headers CONFIGURE_DEPENDS ${_sample_src}/*.h)
find_program(MIPSEL_READELF mipsel-linux-gnu-readelf REQUIRED)
set(_sample_cflags ${BRACKENFOLD_GUEST_CFLAGS} -fno-tree-loop-distribute-patterns
    -mno-check-zero-division -Wall -Wextra -I${_sample_src})
set(_sample_compile)
foreach(_source _object IN ZIP_LISTS _sample_sources _sample_objects)
  list(APPEND _sample_compile COMMAND ${MIPSEL_GCC} ${_sample_cflags} -c ${_source} -o ${_object})
endforeach()
set(_sample_ld ${BRACKENFOLD_SAMPLE_DIR}/sample.ld)
# Identity sites that no routine of the sample covers get filler routines.
set(_sample_roles ${CMAKE_SOURCE_DIR}/src/brackenfold/disc/RetailIdentityRoles.def)
add_custom_command(
  OUTPUT ${_sample_elf} ${_sample_bin} ${_sample_scene_data}
  ${_sample_compile}
  COMMAND ${MIPSEL_OBJCOPY} -O binary -j .rodata.scene ${_sample_obj_dir}/scene_data.o ${_sample_scene_data}
  COMMAND ${CMAKE_COMMAND} -DREADELF=${MIPSEL_READELF} -DROLES=${_sample_roles}
          -DOUTPUT=${_sample_obj_dir}/fillers.s "-DOBJECTS=${_sample_objects}" -P ${_sample_src}/fillers.cmake
  COMMAND ${MIPSEL_GCC} ${_sample_cflags} -c ${_sample_obj_dir}/fillers.s -o ${_sample_obj_dir}/fillers.o
  COMMAND ${CMAKE_COMMAND} -DREADELF=${MIPSEL_READELF} -DTEMPLATE=${_sample_src}/sample.ld.in
          -DOUTPUT=${_sample_ld} "-DOBJECTS=${_sample_objects};${_sample_obj_dir}/fillers.o"
          -P ${_sample_src}/layout.cmake
  COMMAND ${MIPSEL_GCC} ${_sample_cflags} ${_sample_objects} ${_sample_obj_dir}/fillers.o
          -no-pie -static -Wl,--build-id=none -Wl,-N -Wl,-T,${_sample_ld} -o ${_sample_elf}
  COMMAND ${MIPSEL_OBJCOPY} -O binary ${_sample_elf} ${_sample_bin}
  DEPENDS ${_sample_sources} ${_sample_headers} ${_sample_src}/sample.ld.in ${_sample_src}/layout.cmake
          ${_sample_src}/fillers.cmake ${_sample_roles}
  COMMENT "Sample guest program"
  VERBATIM)
add_custom_target(guest_sample_boot DEPENDS ${_sample_bin})
add_custom_command(
  OUTPUT ${_sample_exe}
  COMMAND brackenfold-mkexe --text-address 0x80010000 --entry 0x80010000 --stack 0x801FFF00
          ${_sample_bin} ${_sample_exe}
  DEPENDS ${_sample_bin} brackenfold-mkexe
  COMMENT "Sample boot executable SLUS_071.93"
  VERBATIM)

# SYSTEM.CNF needs CRLF line endings; written here so no checkout can change them.
file(CONFIGURE OUTPUT ${BRACKENFOLD_SAMPLE_DIR}/SYSTEM.CNF
  CONTENT "TCB = 4\nEVENT = 10\nBOOT = cdrom:\\SLUS_071.93;1\nSTACK = 801FFF00\n"
  NEWLINE_STYLE CRLF)
# The sample's data files built from assembly (zero-terminated labels, words).
set(_sample_data)
foreach(_data "fe1;FE.1" "levels;LEVELS.DAT")
  list(GET _data 0 _stem)
  list(GET _data 1 _name)
  add_custom_command(
    OUTPUT ${BRACKENFOLD_SAMPLE_DIR}/${_name}
    COMMAND ${MIPSEL_GCC} ${_sample_cflags} -c ${_sample_src}/data/${_stem}.s -o ${_sample_obj_dir}/${_stem}.o
    COMMAND ${MIPSEL_OBJCOPY} -O binary -j .data ${_sample_obj_dir}/${_stem}.o ${BRACKENFOLD_SAMPLE_DIR}/${_name}
    DEPENDS ${_sample_src}/data/${_stem}.s
    COMMENT "Sample data file ${_name}"
    VERBATIM)
  list(APPEND _sample_data ${BRACKENFOLD_SAMPLE_DIR}/${_name})
endforeach()
add_custom_target(sample_data DEPENDS ${_sample_data})
# Written by the movie writer (cmake/parts/media.cmake, target sample_movies).
set(_sample_movie ${CMAKE_BINARY_DIR}/sample/movies/SAMPLE.STR)
configure_file(${_sample_src}/disc.manifest.in ${BRACKENFOLD_SAMPLE_DIR}/disc.manifest @ONLY)

# The host files come from the manifest through the writer's depfile, so a
# later file needs only a manifest line (plus add_dependencies on the target
# that makes it, when that is a build product).
set(_sample_discs)
foreach(_variant "brackenfold-sample;MODE2/2352" "brackenfold-sample-mode1-2352;MODE1/2352"
                 "brackenfold-sample-mode1-2048;MODE1/2048")
  list(GET _variant 0 _name)
  list(GET _variant 1 _mode)
  set(_cue ${BRACKENFOLD_SAMPLE_DIR}/${_name}.cue)
  add_custom_command(
    OUTPUT ${_cue} ${BRACKENFOLD_SAMPLE_DIR}/${_name}.bin
    COMMAND brackenfold-mkdisc --manifest ${BRACKENFOLD_SAMPLE_DIR}/disc.manifest --cue ${_cue}
            --mode ${_mode} --volume SLUS-07193 --depfile ${BRACKENFOLD_SAMPLE_DIR}/${_name}.d
    DEPENDS ${BRACKENFOLD_SAMPLE_DIR}/disc.manifest ${BRACKENFOLD_SAMPLE_DIR}/SYSTEM.CNF ${_sample_exe}
            brackenfold-mkdisc
    DEPFILE ${BRACKENFOLD_SAMPLE_DIR}/${_name}.d
    COMMENT "Sample disc ${_name} (${_mode})"
    VERBATIM)
  list(APPEND _sample_discs ${_cue})
endforeach()

set(_sample_identity ${BRACKENFOLD_SAMPLE_DIR}/brackenfold-identity.txt)
add_custom_command(
  OUTPUT ${_sample_identity}
  COMMAND brackenfold-identity extract --exe ${_sample_exe} --volume SLUS-07193 --boot SLUS_071.93
          --unloaded zero --out ${_sample_identity}
  DEPENDS ${_sample_exe} brackenfold-identity
          ${CMAKE_SOURCE_DIR}/src/brackenfold/disc/RetailIdentityRoles.def
  COMMENT "Sample retail identity file"
  VERBATIM)
# The folder to pick in the first-run launcher: like a player's dump it holds
# one cue sheet and the BIN file it names, nothing else (the sample folder
# holds the variants' and the test discs' cue sheets too).
set(BRACKENFOLD_SAMPLE_GAME_DIR ${CMAKE_BINARY_DIR}/sample-game)
set(_sample_game_files ${BRACKENFOLD_SAMPLE_GAME_DIR}/brackenfold-sample.cue
                       ${BRACKENFOLD_SAMPLE_GAME_DIR}/brackenfold-sample.bin)
add_custom_command(
  OUTPUT ${_sample_game_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BRACKENFOLD_SAMPLE_GAME_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${BRACKENFOLD_SAMPLE_DIR}/brackenfold-sample.cue
          ${BRACKENFOLD_SAMPLE_DIR}/brackenfold-sample.bin ${BRACKENFOLD_SAMPLE_GAME_DIR}
  DEPENDS ${BRACKENFOLD_SAMPLE_DIR}/brackenfold-sample.cue ${BRACKENFOLD_SAMPLE_DIR}/brackenfold-sample.bin
  COMMENT "Sample game folder for the launcher"
  VERBATIM)
add_custom_target(sample_disc ALL DEPENDS ${_sample_discs} ${_sample_identity} ${_sample_game_files})

# --- Retail identity --------------------------------------------------------
set(BRACKENFOLD_RETAIL_IDENTITY ${_sample_identity} CACHE FILEPATH
    "Retail identity file (volume, boot name, executable digest, words by role); the default accepts the sample disc")
if(NOT BRACKENFOLD_RETAIL_IDENTITY STREQUAL _sample_identity AND NOT EXISTS "${BRACKENFOLD_RETAIL_IDENTITY}")
  message(FATAL_ERROR "BRACKENFOLD_RETAIL_IDENTITY names ${BRACKENFOLD_RETAIL_IDENTITY}, which does not exist: "
                      "write it with brackenfold-identity from a verified dump")
endif()
# The folder is made at configure time and again by the command, so neither a
# generator that does not create output folders (Unix Makefiles) nor a removed
# folder stops the tool.
set(_identity_dir ${CMAKE_BINARY_DIR}/generated/brackenfold/disc)
set(_identity_header ${_identity_dir}/RetailIdentity.hpp)
file(MAKE_DIRECTORY ${_identity_dir})
add_custom_command(
  OUTPUT ${_identity_header}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_identity_dir}
  COMMAND brackenfold-identity header --identity ${BRACKENFOLD_RETAIL_IDENTITY} --out ${_identity_header}
  DEPENDS ${BRACKENFOLD_RETAIL_IDENTITY} brackenfold-identity
  COMMENT "Retail identity constants from ${BRACKENFOLD_RETAIL_IDENTITY}"
  VERBATIM)
add_custom_target(brackenfold_retail_identity DEPENDS ${_identity_header})
add_dependencies(brackenfold_session brackenfold_retail_identity)
add_dependencies(brackenfold_game brackenfold_retail_identity)
# The game loader's tests (with the session's) write discs of their own.
if(TARGET tests_session)
  target_link_libraries(tests_session PRIVATE brackenfold_disc_tools)
endif()

# --- Tests -------------------------------------------------------------------
if(TARGET tests_disc)
  target_link_libraries(tests_disc PRIVATE brackenfold_disc_tools brackenfold_psx)
  add_dependencies(tests_disc sample_disc brackenfold_retail_identity)
  target_compile_definitions(tests_disc PRIVATE
    BRACKENFOLD_SAMPLE_DIR="${BRACKENFOLD_SAMPLE_DIR}"
    BRACKENFOLD_SAMPLE_CUE="${BRACKENFOLD_SAMPLE_DIR}/brackenfold-sample.cue"
    BRACKENFOLD_SAMPLE_EXE="${_sample_exe}"
    BRACKENFOLD_SAMPLE_IDENTITY="${_sample_identity}")
endif()

# --- Fuzzing -------------------------------------------------------------------
foreach(_fuzz CueSheet Iso9660 PsxExe SystemCnf)
  brackenfold_fuzz_target(fuzz_disc_${_fuzz} ${CMAKE_SOURCE_DIR}/tests/disc/fuzz/Fuzz${_fuzz}.cpp
                          LIBS brackenfold_disc)
endforeach()
