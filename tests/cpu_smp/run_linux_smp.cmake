# Debian's Linux from the GRUB CD on a machine of COUNT CPUs, at the default quantum:
# SeaBIOS must find every CPU, Linux must bring up each, and the guest must reach its
# init and power off. The clock counts instructions from a fixed start, so the run is the
# same each time; with UPTIME set the same CD boots on one CPU first, and the guest's
# uptime at its power-off on COUNT CPUs must be within a tenth of that one's: the guest's
# time does not grow with the number of CPUs.
# CLOCK replaces that clock (a "clock:" directive's options).
#   cmake -DPROG=kelvo -DIMAGES=folder -DWORK=folder -DCOUNT=n [-DARCH=amd64] [-DMODEL=name]
#         [-DUPTIME=1] [-DCLOCK=options] -P run_linux_smp.cmake
set(iso linux-i386-grub.iso)
if(ARCH STREQUAL "amd64")
  set(iso linux-amd64-grub.iso)
endif()
if(NOT EXISTS ${IMAGES}/${iso} OR NOT EXISTS ${IMAGES}/firmware/bios.bin)
  message("SKIP: no guest images in ${IMAGES}")
  return()
endif()
set(cpu "ips=75000000")
if(MODEL)
  string(APPEND cpu ", model=${MODEL}")
endif()
if(NOT CLOCK)
  set(CLOCK "sync=none, time0=946684800")
endif()

# Boots on `count` CPUs in WORK/<count>; sets uptime_<count>, the guest's uptime at its
# power-off in hundredths of a second.
function(boot count)
  set(dir ${WORK}/${count})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/smp.rc
    "romimage: file=${IMAGES}/firmware/bios.bin\n"
    "vgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n"
    "megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n"
    "display_library: nogui\ncpu: ${cpu}, count=${count}\nclock: ${CLOCK}\n"
    "ata0-slave: type=cdrom, path=${IMAGES}/${iso}, status=inserted\nboot: cdrom\n"
    "com1: enabled=1, mode=file, dev=com1.out\n")
  string(TIMESTAMP started "%s")
  execute_process(COMMAND ${PROG} -q -f smp.rc -log log.txt WORKING_DIRECTORY ${dir}
                  INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 1000)
  string(TIMESTAMP ended "%s")
  math(EXPR seconds "${ended} - ${started}")
  set(console "")
  if(EXISTS ${dir}/com1.out)
    file(READ ${dir}/com1.out console)
  endif()
  file(READ ${dir}/log.txt log)
  if(NOT log MATCHES "Found ${count} cpu\\(s\\)")
    message(FATAL_ERROR "SeaBIOS did not find ${count} CPUs (exit ${code}):\n${out}\n${err}")
  endif()
  set(wanted "KELVO-GUEST-POWEROFF")
  if(count GREATER 1)
    list(APPEND wanted "smp: Brought up 1 node, ${count} CPUs" "Total of ${count} processors activated")
  endif()
  foreach(expected ${wanted})
    string(FIND "${console}" "${expected}" at)
    if(at LESS 0)
      message(FATAL_ERROR "the serial line lacks \"${expected}\" (exit ${code}):\n${console}")
    endif()
  endforeach()
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "the guest powered off but the program ended with ${code}")
  endif()
  if(NOT console MATCHES "KELVO-GUEST-POWEROFF uptime=([0-9]+)\\.([0-9][0-9])")
    message(FATAL_ERROR "the power-off line shows no uptime:\n${console}")
  endif()
  set(uptime_${count} "${CMAKE_MATCH_1}${CMAKE_MATCH_2}" PARENT_SCOPE)
  message("${count} CPUs: ${seconds} s of host time, uptime ${CMAKE_MATCH_1}.${CMAKE_MATCH_2} s at the power-off")
endfunction()

if(UPTIME)
  boot(1)
endif()
boot(${COUNT})
if(UPTIME)
  math(EXPR low "${uptime_1} * 9 / 10")
  math(EXPR high "${uptime_1} * 11 / 10")
  if(uptime_${COUNT} LESS low OR uptime_${COUNT} GREATER high)
    message(FATAL_ERROR "the guest's uptime on ${COUNT} CPUs (${uptime_${COUNT}} hundredths) is not within "
                        "a tenth of its uptime on one (${uptime_1})")
  endif()
endif()
