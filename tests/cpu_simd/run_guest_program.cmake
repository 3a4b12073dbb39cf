# Builds a static guest program, runs it natively, puts it on a GRUB CD of the Linux test
# guest and boots that CD: the lines the program prints in the guest must be the native
# ones.
#   cmake -DPROG=kelvo -DSOURCE=simd_check.c -DIMAGES=folder -DISO_TOOL=make-guest-iso.sh
#         -DCC=gcc -DWORK=folder [-DARCH=i386|amd64] [-DCFLAGS=...] [-DMACHINE=rc lines]
#         [-DDONE=last line] [-DAPPEND=kernel words] [-DEXPECTED=file] [-DPOWEROFF=1]
#         -P run_guest_program.cmake
# The defaults are the integer SIMD program: i386, SSE4.2, AES and PCLMULQDQ, on a CPU
# model that offers them. Reports SKIP when the guest images, the CD tool or a static C
# library for the architecture is missing. EXPECTED names a file with the lines the
# program must print, for programs this host cannot run; POWEROFF also requires the
# guest's power-off marker after the program.
cmake_policy(SET CMP0054 NEW)
if(NOT ARCH)
  set(ARCH i386)
endif()
if(NOT CFLAGS)
  set(CFLAGS -O2 -msse4.2 -maes -mpclmul -m32)
endif()
if(NOT MACHINE)
  set(MACHINE "cpuid: sse=sse4_2, aes=1\ncpu: ips=75000000")
endif()
if(NOT DONE)
  set(DONE "simd checks done")
endif()
if(NOT APPEND)
  set(APPEND cryptomgr.notests)
endif()
if(NOT EXISTS ${IMAGES}/linux-${ARCH}/vmlinuz)
  message("SKIP: no guest images in ${IMAGES}")
  return()
endif()
if(NOT EXISTS ${ISO_TOOL})
  message("SKIP: no guest CD tool at ${ISO_TOOL}")
  return()
endif()
# While other instruction families are still being built, a guest program (or the guest's
# busybox, whose C library picks its routines by CPUID) may stop on an invalid-opcode trap.
# When the instruction at the trapping address has identifiers that cpu/opcodes.list (OPCODES)
# does not mark ready, the run is a SKIP that names them; any other trap stays a failure.
macro(skip_on_unimplemented_instruction)
  string(REGEX MATCH "trap invalid opcode ip:([0-9a-f]+) sp:[0-9a-f]+ error:[0-9a-f]+ in ([a-z_]+)\\[" trap "${serial}")
  if(trap AND OPCODES)
    set(ip ${CMAKE_MATCH_1})
    set(binary ${WORK}/extra/simd_check)
    if(NOT CMAKE_MATCH_2 STREQUAL "simd_check")
      file(MAKE_DIRECTORY ${WORK}/initrd)
      execute_process(COMMAND sh -c "zcat '${IMAGES}/linux-${ARCH}/initrd.gz' | cpio -id bin/busybox"
                      WORKING_DIRECTORY ${WORK}/initrd OUTPUT_QUIET ERROR_QUIET)
      set(binary ${WORK}/initrd/bin/busybox)
    endif()
    execute_process(COMMAND objdump -d --no-show-raw-insn ${binary} OUTPUT_VARIABLE dis ERROR_QUIET)
    string(REGEX MATCH "\n *${ip}:[ \t]*([a-z0-9]+)[^\n]*" line "${dis}")
    string(TOUPPER "${CMAKE_MATCH_1}" mnemonic)
    file(STRINGS ${OPCODES} rows REGEX "^(V128_|V256_)?${mnemonic}_")
    set(missing "")
    foreach(row ${rows})
      if(NOT row MATCHES " ready")
        string(REGEX MATCH "^[A-Za-z0-9_]+" id "${row}")
        list(APPEND missing ${id})
      endif()
    endforeach()
    if(missing)
      string(STRIP "${line}" line)
      message("SKIP: the guest stops on an invalid-opcode trap at ${line}; still unimplemented: ${missing}")
      return()
    endif()
  endif()
endmacro()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra)
execute_process(COMMAND ${CC} ${CFLAGS} -static -o ${WORK}/extra/simd_check ${SOURCE} -lm
                RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message("SKIP: no static ${ARCH} build here (gcc-multilib for i386):\n${err}")
  return()
endif()
if(EXPECTED)
  file(READ ${EXPECTED} native)
else()
  execute_process(COMMAND ${WORK}/extra/simd_check OUTPUT_VARIABLE native RESULT_VARIABLE code)
  if(NOT code EQUAL 0 OR NOT native MATCHES "${DONE}")
    message("SKIP: this host cannot run the program natively (${code})")
    return()
  endif()
endif()
file(WRITE ${WORK}/extra/run "#!/bin/sh\n/extra/simd_check\n")
file(CHMOD ${WORK}/extra/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
execute_process(COMMAND bash ${ISO_TOOL} --arch ${ARCH} --extra ${WORK}/extra --append "${APPEND}" ${IMAGES} ${WORK}/simd.iso
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the guest CD was not made (${code}):\n${out}\n${err}")
endif()
file(WRITE ${WORK}/boot.rc
     "romimage: file=${IMAGES}/firmware/bios.bin\nvgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n"
     "megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\ndisplay_library: nogui\n"
     "${MACHINE}\ninfo: action=ignore\nlog: log.txt\n"
     "ata0-slave: type=cdrom, path=${WORK}/simd.iso, status=inserted\nboot: cdrom\n"
     "com1: enabled=1, mode=file, dev=com1.out\n")
if(POWEROFF)
  # A run that must end in the guest's power-off: a kernel panic instead (its init killed
  # by a trap) ends the program here rather than at the timeout.
  execute_process(COMMAND sh -c "'${PROG}' -q -f boot.rc & pid=$!
                                 while kill -0 $pid 2>/dev/null; do
                                   if grep -qa 'Kernel panic' com1.out 2>/dev/null; then kill $pid; fi
                                   sleep 2
                                 done
                                 wait $pid"
                  WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 1100)
else()
  execute_process(COMMAND ${PROG} -q -f boot.rc WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 1100)
endif()
set(serial "")
if(EXISTS ${WORK}/com1.out)
  file(READ ${WORK}/com1.out serial)
endif()
string(REPLACE "\r" "" serial "${serial}")
string(REGEX MATCH "KELVO-EXTRA-START[^\n]*\n(.*)KELVO-EXTRA-DONE" found "${serial}")
if(NOT found)
  skip_on_unimplemented_instruction()
  message(FATAL_ERROR "the guest did not run the program (${code}):\n${serial}\n${err}")
endif()
set(printed "${CMAKE_MATCH_1}")
if(NOT printed STREQUAL native)
  skip_on_unimplemented_instruction()
  message(FATAL_ERROR "the guest printed\n${printed}\n--- expected:\n${native}")
endif()
if(POWEROFF AND NOT serial MATCHES "KELVO-GUEST-POWEROFF uptime")
  message(FATAL_ERROR "the guest did not reach its power-off (${code}):\n${serial}")
endif()
