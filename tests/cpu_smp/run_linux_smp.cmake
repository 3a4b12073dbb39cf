# Debian's i386 Linux from the GRUB CD on a machine of COUNT CPUs, at the default
# quantum: SeaBIOS must find every CPU, Linux must bring up each, and the guest must
# reach its init and power off. The clock counts instructions, so the run is the same
# each time.
#   cmake -DPROG=kelvo -DIMAGES=folder -DWORK=folder -DCOUNT=n -P run_linux_smp.cmake
if(NOT EXISTS ${IMAGES}/linux-i386-grub.iso OR NOT EXISTS ${IMAGES}/firmware/bios.bin)
  message("SKIP: no guest images in ${IMAGES}")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/smp.rc
  "romimage: file=${IMAGES}/firmware/bios.bin\n"
  "vgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n"
  "megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n"
  "display_library: nogui\ncpu: ips=75000000, count=${COUNT}\nclock: sync=none\n"
  "ata0-slave: type=cdrom, path=${IMAGES}/linux-i386-grub.iso, status=inserted\nboot: cdrom\n"
  "com1: enabled=1, mode=file, dev=com1.out\n")
execute_process(COMMAND ${PROG} -q -f smp.rc -log log.txt WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 1000)
set(console "")
if(EXISTS ${WORK}/com1.out)
  file(READ ${WORK}/com1.out console)
endif()
file(READ ${WORK}/log.txt log)
if(NOT log MATCHES "Found ${COUNT} cpu\\(s\\)")
  message(FATAL_ERROR "SeaBIOS did not find ${COUNT} CPUs (exit ${code}):\n${out}\n${err}")
endif()
foreach(expected "smp: Brought up 1 node, ${COUNT} CPUs" "Total of ${COUNT} processors activated"
                 "KELVO-GUEST-POWEROFF")
  string(FIND "${console}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the serial line lacks \"${expected}\" (exit ${code}):\n${console}")
  endif()
endforeach()
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the guest powered off but the program ended with ${code}")
endif()
