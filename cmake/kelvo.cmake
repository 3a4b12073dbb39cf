# Helpers that build each component once per program variant.
#
# kv_add_component(NAME SOURCES a.cc ... [LINKS comp ...] [FULL_LINKS comp ...]) makes two
# static libraries, NAME_dbg (the full build, KV_FULL_BUILD=1) and NAME_rel (the plain
# build, KV_FULL_BUILD=0). LINKS names the components it calls, FULL_LINKS those it calls in
# the full build only (the debugger); each variant links the same variant of them. The
# components stand in layers, each linking only what lies below it (host, framework,
# memory, cpu and fpu, images, devices, gui, debugger, machine), so a test or program
# linking one component gets what that one needs and nothing above it.

set_property(GLOBAL PROPERTY KV_COMPONENTS "")

function(kv_add_component name)
  cmake_parse_arguments(C "" "" "SOURCES;LINKS;FULL_LINKS" ${ARGN})
  if(NOT C_SOURCES)
    message(FATAL_ERROR "component ${name} has no sources")
  endif()
  foreach(variant dbg rel)
    set(lib ${name}_${variant})
    add_library(${lib} STATIC ${C_SOURCES})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    set(links ${C_LINKS})
    if(variant STREQUAL "dbg")
      target_compile_definitions(${lib} PUBLIC KV_FULL_BUILD=1)
      list(APPEND links ${C_FULL_LINKS})
    else()
      target_compile_definitions(${lib} PUBLIC KV_FULL_BUILD=0)
    endif()
    foreach(dep ${links})
      target_link_libraries(${lib} PUBLIC ${dep}_${variant})
    endforeach()
    set_property(GLOBAL PROPERTY KV_LINKS_${lib} ${links})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KV_COMPONENTS ${name})
endfunction()

# The components a unit test links, by variant: kv_component_libs(OUT dbg host framework ...)
function(kv_component_libs out variant)
  set(libs "")
  foreach(c ${ARGN})
    list(APPEND libs ${c}_${variant})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# A program: the entry over the machine component, which links what lies below it.
function(kv_add_program name full)
  if(full)
    set(variant dbg)
  else()
    set(variant rel)
  endif()
  add_executable(${name} ${CMAKE_SOURCE_DIR}/machine/main.cc)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_definitions(${name} PRIVATE KV_FULL_BUILD=${full})
  kv_link_components(${name} ${variant} kv_machine)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# The libraries of the listed components of one variant and of everything they link.
function(kv_component_closure out variant)
  kv_component_libs(todo ${variant} ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo lib)
    if(lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_property(links GLOBAL PROPERTY KV_LINKS_${lib})
    kv_component_libs(more ${variant} ${links})
    list(APPEND todo ${more})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Links a test or tool executable against the listed components of one variant and what
# they link, nothing else. They go in one rescanned group: cpu and fpu name each other, and
# what the CPU calls of the board (cpu/cpu_services.h) is defined by the machine above it
# or by the test's own board. The debugger exists in the full build only: it is dropped
# from a plain one.
function(kv_link_components target variant)
  set(components ${ARGN})
  if(variant STREQUAL "rel")
    list(REMOVE_ITEM components kv_debugger)
  endif()
  kv_component_closure(libs ${variant} ${components})
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${libs}>")
  if(TARGET kv_cpu_tables)
    add_dependencies(${target} kv_cpu_tables)
  endif()
endfunction()

# A GoogleTest executable registered with CTest:
#   kv_add_gtest(NAME VARIANT dbg|rel SOURCES a.cc b.cc COMPONENTS host framework
#                [SUPPORT kv_test_support_dbg])
# SUPPORT names test-support libraries; they are linked ahead of the components they use.
find_package(GTest)
function(kv_add_gtest name)
  cmake_parse_arguments(T "" "VARIANT" "SOURCES;COMPONENTS;SUPPORT" ${ARGN})
  if(NOT T_VARIANT)
    set(T_VARIANT dbg)
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_SUPPORT)
    target_link_libraries(${name} PRIVATE ${T_SUPPORT})
  endif()
  kv_link_components(${name} ${T_VARIANT} ${T_COMPONENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# The same GoogleTest executable in both programs' builds, NAME_dbg and NAME_rel:
#   kv_add_gtest_both(NAME SOURCES ... [FULL_SOURCES ...] COMPONENTS ... [SUPPORT])
# FULL_SOURCES are compiled into the full build's test only (64-bit mode, the debugger);
# SUPPORT links the test-support library of each variant (kv_test_support_<variant>).
function(kv_add_gtest_both name)
  cmake_parse_arguments(T "SUPPORT" "" "SOURCES;FULL_SOURCES;COMPONENTS" ${ARGN})
  foreach(variant dbg rel)
    set(sources ${T_SOURCES})
    if(variant STREQUAL "dbg")
      list(APPEND sources ${T_FULL_SOURCES})
    endif()
    set(support)
    if(T_SUPPORT)
      set(support SUPPORT kv_test_support_${variant})
    endif()
    kv_add_gtest(${name}_${variant} VARIANT ${variant} SOURCES ${sources}
                 COMPONENTS ${T_COMPONENTS} ${support})
  endforeach()
endfunction()

# A libFuzzer target over components of one variant (configured with -DKV_FUZZ=ON):
#   kv_add_fuzzer(name VARIANT dbg|rel SOURCES ... COMPONENTS ...)
# Nothing is built without KV_FUZZ. Run it as build/tests/<folder>/<name> corpus-dir.
function(kv_add_fuzzer name)
  if(NOT KV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "VARIANT" "SOURCES;COMPONENTS;SUPPORT" ${ARGN})
  if(NOT F_VARIANT)
    set(F_VARIANT dbg)
  endif()
  add_executable(${name} ${F_SOURCES})
  if(F_SUPPORT)
    target_link_libraries(${name} PRIVATE ${F_SUPPORT})
  endif()
  kv_link_components(${name} ${F_VARIANT} ${F_COMPONENTS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# The folder of the guest-image tools (build-guests.sh, make-guest-iso.sh), which make the
# guest images of the boot tests from Debian's packages. A build folder configured when
# the tools lived beside the checkout is moved to the tree's own.
set(KV_GUEST_TOOLS "${CMAKE_SOURCE_DIR}/tools/guest" CACHE PATH
    "folder of the guest image tools (build-guests.sh, make-guest-iso.sh)")
if(KV_GUEST_TOOLS STREQUAL "${CMAKE_SOURCE_DIR}/../shared/guests")
  set(KV_GUEST_TOOLS "${CMAKE_SOURCE_DIR}/tools/guest" CACHE PATH
      "folder of the guest image tools (build-guests.sh, make-guest-iso.sh)" FORCE)
endif()

# The FAT tools of the interoperability tests (Debian's dosfstools, in the system's
# sbin folders, which are not on every user's PATH): kv_fat_tool_paths(target) hands their
# paths to a test as KV_MKFS_FAT and KV_FSCK_FAT, empty strings when they are missing.
find_program(KV_MKFS_FAT mkfs.fat)
find_program(KV_FSCK_FAT fsck.fat)
function(kv_fat_tool_paths target)
  foreach(tool KV_MKFS_FAT KV_FSCK_FAT)
    set(path "${${tool}}")
    if(NOT path)
      set(path "")
    endif()
    target_compile_definitions(${target} PRIVATE ${tool}="${path}")
  endforeach()
endfunction()

# Guest programs assembled with nasm at build time, one ROM per program:
#   kv_add_guest_roms(TARGET name DIR folder PROGRAMS a b [SOURCE_DIR dir] [INCLUDES dir ...]
#                     [NO_ALL])
# Each <prog>.asm of SOURCE_DIR (the current source folder unless given) becomes
# DIR/<prog>.bin. The include search path is the program's own folder, tests/cpu_guest
# (the shared pieces) and INCLUDES; a program is reassembled when any .inc file there
# changes.
find_program(KV_NASM nasm)
function(kv_add_guest_roms)
  cmake_parse_arguments(G "NO_ALL" "TARGET;DIR;SOURCE_DIR" "PROGRAMS;INCLUDES" ${ARGN})
  if(NOT G_SOURCE_DIR)
    set(G_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT KV_NASM)
    message(FATAL_ERROR "nasm is needed to assemble the guest programs")
  endif()
  set(dirs ${G_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/cpu_guest ${G_INCLUDES})
  set(flags)
  set(incs)
  foreach(dir ${dirs})
    list(APPEND flags -I${dir}/)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.inc)
    list(APPEND incs ${found})
  endforeach()
  set(roms)
  foreach(prog ${G_PROGRAMS})
    add_custom_command(
      OUTPUT ${G_DIR}/${prog}.bin
      COMMAND ${CMAKE_COMMAND} -E make_directory ${G_DIR}
      COMMAND ${KV_NASM} ${flags} -f bin -o ${G_DIR}/${prog}.bin ${G_SOURCE_DIR}/${prog}.asm
      DEPENDS ${G_SOURCE_DIR}/${prog}.asm ${incs}
      VERBATIM)
    list(APPEND roms ${G_DIR}/${prog}.bin)
  endforeach()
  set(all ALL)
  if(G_NO_ALL)
    set(all)
  endif()
  add_custom_target(${G_TARGET} ${all} DEPENDS ${roms})
endfunction()

# One guest ROM run in a whole machine, its port 0xE9 output checked against a file:
#   kv_add_guest_run(test-name PROG kelvo|kelvodbg|BOTH ROM file [EXPECTED file] [EXTRA line]
#                    [TRIPLE reset|stop|benchmark] [SCRIPT run.cmake] [ARGS -Dx=y ...])
# BOTH runs the ROM in kelvo and in kelvodbg, which must print the same and end with the
# same registers (tests/cpu_smp/run_both.cmake). SCRIPT replaces the checking script for
# checks that wrap it; ARGS pass more definitions to the script.
function(kv_add_guest_run name)
  cmake_parse_arguments(G "" "PROG;ROM;EXPECTED;EXTRA;TRIPLE;SCRIPT" "ARGS" ${ARGN})
  if(G_PROG STREQUAL "BOTH")
    set(script ${CMAKE_SOURCE_DIR}/tests/cpu_smp/run_both.cmake)
    set(args -DKELVO=$<TARGET_FILE:kelvo> -DKELVODBG=$<TARGET_FILE:kelvodbg>)
  else()
    set(script ${CMAKE_SOURCE_DIR}/tests/cpu_guest/run_guest.cmake)
    set(args -DPROG=$<TARGET_FILE:${G_PROG}>)
  endif()
  if(G_SCRIPT)
    set(script ${G_SCRIPT})
  endif()
  list(APPEND args -DROM=${G_ROM} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/run_${name})
  if(G_EXPECTED)
    list(APPEND args -DEXPECTED=${G_EXPECTED})
  endif()
  if(DEFINED G_EXTRA)
    list(APPEND args "-DEXTRA=${G_EXTRA}")
  endif()
  if(G_TRIPLE)
    list(APPEND args -DTRIPLE=${G_TRIPLE})
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} ${args} ${G_ARGS} -P ${script})
endfunction()
