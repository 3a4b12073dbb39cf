# Debian's i386 Linux with xhci_hcd on a machine whose xHCI controller holds a hub on
# root port 3 (with the USB mouse, tablet, a CD-ROM and the printer behind it) and a
# 24 MB disk on root port 4 (the USB 2.0 ports). The guest script (guest_xhci/run) has
# the disk refuse a control request (a stall the driver must recover from), writes 20 MB
# of random bytes to the disk and reads them back with cmp, checks the CD's file and
# prints a job; here the image must hold the bytes whose md5 the guest printed and the
# printer's file the job. Without the guest images, the CD maker, xorriso or a static
# i386 C library the run reports SKIP.
#   cmake -DPROG=kelvo -DMAKER=make-guest-iso.sh -DIMAGES=folder -DWORK=folder -DSOURCE=folder
#         -DCC=gcc -P run_xhci_guest.cmake
if(NOT EXISTS ${IMAGES}/linux-i386/vmlinuz OR NOT MAKER OR NOT EXISTS ${MAKER})
  message("SKIP: no guest images or no CD maker")
  return()
endif()
find_program(XORRISO xorriso)
if(NOT XORRISO)
  message("SKIP: no xorriso")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra ${WORK}/cd)
execute_process(COMMAND ${CC} -O2 -m32 -static -o ${WORK}/extra/stall ${SOURCE}/guest_xhci/stall.c
                RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message("SKIP: no static i386 build here (gcc-multilib):\n${err}")
  return()
endif()
file(COPY ${SOURCE}/guest_xhci/run DESTINATION ${WORK}/extra
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND sh -c "head -c 25165824 /dev/zero > disk.img && head -c 10000 /dev/urandom > extra/job \
&& head -c 300000 /dev/urandom > cd/data.bin" WORKING_DIRECTORY ${WORK} RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "could not make the media")
endif()
file(MD5 ${WORK}/cd/data.bin data_md5)
file(WRITE ${WORK}/extra/cd.md5 "${data_md5}  data.bin\n")
execute_process(COMMAND ${XORRISO} -as mkisofs -quiet -o ${WORK}/usb-cd.iso ${WORK}/cd
                RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "xorriso failed (${code}):\n${err}")
endif()
execute_process(COMMAND bash ${MAKER} --probe --modules "usb-storage usblp usbhid hid-generic isofs"
                        --extra ${WORK}/extra --append cryptomgr.notests ${IMAGES} ${WORK}/probe.iso
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the CD maker failed (${code}):\n${out}\n${err}")
endif()
file(WRITE ${WORK}/usb.rc
  "romimage: file=${IMAGES}/firmware/bios.bin\n"
  "vgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n"
  "megs: 256\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n"
  "display_library: nogui\ncom1: enabled=1, mode=file, dev=com1.out\ninfo: action=ignore\n"
  "cpu: ips=75000000\n"
  "ata0-slave: type=cdrom, path=${WORK}/probe.iso, status=inserted\nboot: cdrom\n"
  "plugin_ctrl: usb_xhci=1\n"
  "usb_xhci: enabled=1, port3=hub:4, options3=\"port1:mouse, port2:tablet, port3:cdrom:${WORK}/usb-cd.iso, "
  "port4:printer:${WORK}/lp.out\", port4=disk:${WORK}/disk.img\n")
execute_process(COMMAND ${PROG} -q -f usb.rc -log log.txt WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 1200)
set(console "")
if(EXISTS ${WORK}/com1.out)
  file(READ ${WORK}/com1.out console)
endif()
set(log "")
if(EXISTS ${WORK}/log.txt)
  file(STRINGS ${WORK}/log.txt log_lines REGEX "[0-9]+[ep]\\[(XHCI|USBMS|USBHI|USBHB|USBPR|SCSID|SCSIC)")
  # Linux probes for commands a small USB drive need not offer (READ CAPACITY(16), the
  # event status and disc information of a CD) and for the device qualifier of a
  # full-speed hub; the vendor request is the one the guest has refused on purpose.
  list(FILTER log_lines EXCLUDE REGEX
       "Unknown SCSI command \\((9e|4a|51)\\)$|unknown request 0xc042$|unknown descriptor type: 0x06$")
  string(JOIN "\n" log ${log_lines})
endif()
set(expected_lines
  "KELVO-PCI 0000:00:03.0 1033:0194 class=0c0330 driver=xhci_hcd"
  "KELVO-USB 2-1 0409:005a"
  "KELVO-USB 2-1.1 0627:0001 USB Mouse"
  "KELVO-USB 2-1.2 0627:0001 USB Tablet"
  "KELVO-USB 2-1.3 0000:0000 KELVO USB CDROM"
  "KELVO-USB 2-1.4 03f0:1504 Deskjet 920C"
  "KELVO-USB 2-2 0000:0000 KELVO USB HARDDRIVE"
  "input: KELVO USB Mouse as"
  "input: KELVO USB Tablet as"
  "blocks=49152"
  "KELVO-STALL refused=EPIPE"
  "KELVO-STALL after=18 type=1"
  "KELVO-COPY readback ok"
  "KELVO-CD md5 ok"
  "KELVO-LP sent"
  "KELVO-EXTRA-DONE")
foreach(expected ${expected_lines})
  string(FIND "${console}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the serial line lacks \"${expected}\" (exit ${code}):\n${console}\nUSB errors:\n${log}")
  endif()
endforeach()
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the guest powered off but the program ended with ${code}")
endif()
# The bytes the guest wrote reached the image.
string(REGEX MATCH "KELVO-PATTERN ([0-9a-f]+)" m "${console}")
set(guest_md5 ${CMAKE_MATCH_1})
execute_process(COMMAND sh -c "head -c 20971520 disk.img | md5sum | cut -c1-32" WORKING_DIRECTORY ${WORK}
                OUTPUT_VARIABLE host_md5 OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT guest_md5 STREQUAL host_md5)
  message(FATAL_ERROR "the disk image holds ${host_md5}, the guest wrote ${guest_md5}")
endif()
file(MD5 ${WORK}/extra/job job_md5)
file(MD5 ${WORK}/lp.out printed_md5)
if(NOT job_md5 STREQUAL printed_md5)
  message(FATAL_ERROR "the printer's file is not the job the guest sent")
endif()
if(log)
  message(FATAL_ERROR "the USB models logged errors:\n${log}")
endif()
