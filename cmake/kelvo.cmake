# Helpers that build each component once per program variant.
#
# kv_add_component(NAME SOURCES...) makes two static libraries, NAME_dbg (the full
# build, KV_FULL_BUILD=1) and NAME_rel (the plain build, KV_FULL_BUILD=0). Static
# libraries let a unit test link only the components it exercises; the programs link
# every component inside one link group, so components may call each other freely.

set_property(GLOBAL PROPERTY KV_COMPONENTS "")

execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --short HEAD
                OUTPUT_VARIABLE KV_GIT_REV OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE _kv_git_result)
if(NOT _kv_git_result EQUAL 0 OR KV_GIT_REV STREQUAL "")
  set(KV_GIT_REV "unknown revision")
endif()

function(kv_add_component name)
  set(sources ${ARGN})
  foreach(variant dbg rel)
    set(lib ${name}_${variant})
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    if(variant STREQUAL "dbg")
      target_compile_definitions(${lib} PUBLIC KV_FULL_BUILD=1)
    else()
      target_compile_definitions(${lib} PUBLIC KV_FULL_BUILD=0)
    endif()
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

function(kv_add_program name full)
  if(full)
    set(variant dbg)
  else()
    set(variant rel)
  endif()
  get_property(components GLOBAL PROPERTY KV_COMPONENTS)
  if(NOT full)
    list(REMOVE_ITEM components kv_debugger)
  endif()
  kv_component_libs(libs ${variant} ${components})
  add_executable(${name} ${CMAKE_SOURCE_DIR}/machine/main.cc)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_definitions(${name} PRIVATE KV_FULL_BUILD=${full})
  target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,${libs}>" ${KV_HOST_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# Links a test or tool executable against the components of one variant: the listed ones
# first, then every other one in the same link group, since the framework's quit and
# start-up paths reach the whole machine.
function(kv_link_components target variant)
  get_property(all_components GLOBAL PROPERTY KV_COMPONENTS)
  if(variant STREQUAL "rel")
    list(REMOVE_ITEM all_components kv_debugger)
  endif()
  set(components ${ARGN} ${all_components})
  list(REMOVE_DUPLICATES components)
  kv_component_libs(libs ${variant} ${components})
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${libs}>" ${KV_HOST_LIBS})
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
  # A test whose sources are not all there yet (work in progress in a shared tree) is
  # left out with a note rather than breaking everyone's configure step.
  foreach(src ${T_SOURCES})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(STATUS "test ${name} left out: ${src} is missing")
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  if(T_SUPPORT)
    target_link_libraries(${name} PRIVATE ${T_SUPPORT})
  endif()
  kv_link_components(${name} ${T_VARIANT} ${T_COMPONENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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

# The folder of the shared guest tools (build-guests.sh, make-guest-iso.sh), which make the
# guest images of the boot tests from Debian's packages: beside the checkout unless named.
set(KV_GUEST_TOOLS "${CMAKE_SOURCE_DIR}/../shared/guests" CACHE PATH
    "folder of the guest image tools (build-guests.sh, make-guest-iso.sh)")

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
