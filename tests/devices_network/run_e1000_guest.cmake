# Debian's i386 Linux finds the e1000: its driver accepts the EEPROM (it refuses a card
# whose checksum is wrong), takes the MAC address from it, and reads from the PHY that
# the link is up at 1000 Mbps full duplex. The card sends nothing yet, so only what the
# driver prints on bringing the interface up is checked.
if(NOT EXISTS ${IMAGES}/firmware/bios.bin OR NOT EXISTS ${MAKE_ISO})
  message("SKIP: no guest images in ${IMAGES} or no guest builder")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra)
file(WRITE ${WORK}/extra/run "#!/bin/sh
ifconfig eth0 up
sleep 4
dmesg | grep 'e1000' | sed 's/^/KELVO-E1000 /'
")
file(CHMOD ${WORK}/extra/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND bash ${MAKE_ISO} --probe --extra ${WORK}/extra ${IMAGES} ${WORK}/e1000.iso
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the guest CD could not be made:\n${out}\n${err}")
endif()

set(machine "romimage: file=${IMAGES}/firmware/bios.bin\n")
string(APPEND machine "vgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n")
string(APPEND machine "pci: enabled=1, chipset=i440fx, slot1=pcivga, slot2=e1000\n")
string(APPEND machine "e1000: enabled=1, mac=52:54:00:12:34:56, ethmod=null\n")
string(APPEND machine "megs: 128\nvga: extension=vbe\ndisplay_library: nogui\n")
string(APPEND machine "com1: enabled=1, mode=file, dev=com1.out\ncpuid: mmx=0, sse=none\n")
string(APPEND machine "info: action=ignore\ncpu: ips=75000000\n")
string(APPEND machine "ata0-slave: type=cdrom, path=${WORK}/e1000.iso, status=inserted\nboot: cdrom\n")
file(WRITE ${WORK}/e1000.rc "${machine}")
execute_process(COMMAND ${PROG} -q -f e1000.rc -log log.txt WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 1000)
set(console "")
if(EXISTS ${WORK}/com1.out)
  file(READ ${WORK}/com1.out console)
endif()
message("${console}")
foreach(expect "8086:100e class=020000 driver=e1000"
               "KELVO-NET eth0 mac=52:54:00:12:34:56 driver=e1000"
               "eth0: Intel(R) PRO/1000 Network Connection"
               "eth0 NIC Link is Up 1000 Mbps Full Duplex"
               "KELVO-EXTRA-DONE")
  string(FIND "${console}" "${expect}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the guest's serial line lacks \"${expect}\" (exit ${code})")
  endif()
endforeach()
string(FIND "${console}" "EEPROM Checksum Is Not Valid" bad)
if(NOT bad LESS 0)
  message(FATAL_ERROR "the driver refused the EEPROM's checksum")
endif()
