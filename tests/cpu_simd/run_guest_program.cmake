# Builds a static guest program, runs it natively, puts it on a GRUB CD of the Linux test
# guest and boots that CD: the lines the program prints in the guest must be the native
# ones.
#   cmake -DPROG=kelvo -DSOURCE=simd_check.c -DIMAGES=folder -DISO_TOOL=make-guest-iso.sh
#         -DCC=gcc -DWORK=folder [-DARCH=i386|amd64] [-DCFLAGS=...] [-DMACHINE=rc lines]
#         [-DDONE=last line] [-DAPPEND=kernel words] -P run_guest_program.cmake
# The defaults are the integer SIMD program: i386, SSE4.2, AES and PCLMULQDQ, on a CPU
# model that offers them. Reports SKIP when the guest images, the CD tool or a static C
# library for the architecture is missing.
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
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra)
execute_process(COMMAND ${CC} ${CFLAGS} -static -o ${WORK}/extra/simd_check ${SOURCE} -lm
                RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message("SKIP: no static ${ARCH} build here (gcc-multilib for i386):\n${err}")
  return()
endif()
execute_process(COMMAND ${WORK}/extra/simd_check OUTPUT_VARIABLE native RESULT_VARIABLE code)
if(NOT code EQUAL 0 OR NOT native MATCHES "${DONE}")
  message("SKIP: this host cannot run the program natively (${code})")
  return()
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
execute_process(COMMAND ${PROG} -q -f boot.rc WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 1100)
set(serial "")
if(EXISTS ${WORK}/com1.out)
  file(READ ${WORK}/com1.out serial)
endif()
string(REPLACE "\r" "" serial "${serial}")
string(REGEX MATCH "KELVO-EXTRA-START[^\n]*\n(.*)KELVO-EXTRA-DONE" found "${serial}")
if(NOT found)
  message(FATAL_ERROR "the guest did not run the program (${code}):\n${serial}\n${err}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL native)
  message(FATAL_ERROR "the guest printed\n${CMAKE_MATCH_1}\n--- natively:\n${native}")
endif()
