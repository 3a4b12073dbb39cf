# Debian's i386 Linux with xhci_hcd on a machine whose xHCI controller holds a 24 MB disk
# on root port 1 (a USB 3.0 port: the disk runs at SuperSpeed), a hub on root port 3
# (with the USB mouse, tablet, a CD-ROM and the printer behind it) and an 8 MB disk on
# root port 4 (the USB 2.0 ports).
# CASE probe: the guest script (guest_xhci/run) has the SuperSpeed disk refuse a control
# request (a stall the driver must recover from), writes 20 MB of random bytes to it and
# reads them back with cmp, does the same with 1 MB on the USB 2.0 disk, checks the CD's
# file and prints a job; here the images must hold the bytes whose md5 the guest printed
# and the printer's file the job.
# CASE restore: the guest (guest_xhci/restore) uses the disks, then asks for a save of
# the machine, which the run-time menu does (drive_runtime_menu.py) before quitting; the
# state restored in a new process must go on using the disks and the printer.
# CASE restore_cirrus: the same with the Cirrus card for the display, whose 4 KB register
# window the firmware places in the xHCI's 64 KB block.
# Without the guest images, the CD maker, xorriso, Python or a static i386 C library the
# run reports SKIP.
#   cmake -DPROG=kelvo -DMAKER=make-guest-iso.sh -DIMAGES=folder -DWORK=folder -DSOURCE=folder
#         -DCC=gcc -DPYTHON=python3 -DCASE=probe|restore|restore_cirrus -P run_xhci_guest.cmake
include(${CMAKE_CURRENT_LIST_DIR}/usb_guest.cmake)
set(restore FALSE)
if(CASE MATCHES "^restore")
  set(restore TRUE)
endif()
usb_guest_require(xorriso)
if(restore AND NOT PYTHON)
  message("SKIP: no Python to drive the run-time menu")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra ${WORK}/cd)
usb_guest_compile(${WORK}/extra/stall ${SOURCE}/guest_xhci/stall.c)
file(COPY ${SOURCE}/guest_xhci/disks DESTINATION ${WORK}/extra)
if(restore)
  usb_guest_run_script(${SOURCE}/guest_xhci/restore ${WORK}/extra)
else()
  usb_guest_run_script(${SOURCE}/guest_xhci/run ${WORK}/extra)
endif()
usb_guest_shell("head -c 25165824 /dev/zero > disk.img && head -c 8388608 /dev/zero > disk2.img \
&& head -c 10000 /dev/urandom > extra/job && head -c 300000 /dev/urandom > cd/data.bin")
file(MD5 ${WORK}/cd/data.bin data_md5)
file(WRITE ${WORK}/extra/cd.md5 "${data_md5}  data.bin\n")
usb_guest_iso(${WORK}/cd ${WORK}/usb-cd.iso)
usb_guest_make_cd(${WORK}/probe.iso "usb-storage usblp usbhid hid-generic isofs" --extra ${WORK}/extra
                  --append cryptomgr.notests)
usb_guest_write_rc(${WORK}/usb.rc 256 ${WORK}/probe.iso "plugin_ctrl: usb_xhci=1\n"
  "usb_xhci: enabled=1, port1=disk:${WORK}/disk.img, port3=hub:4, options3=\"port1:mouse, port2:tablet, "
  "port3:cdrom:${WORK}/usb-cd.iso, port4:printer:${WORK}/lp.out\", port4=disk:${WORK}/disk2.img\n")
if(CASE STREQUAL "restore_cirrus")
  file(READ ${WORK}/usb.rc rc)
  string(REPLACE "vgabios-stdvga.bin" "vgabios-cirrus.bin" rc "${rc}")
  string(REPLACE "vga: extension=vbe" "vga: extension=cirrus" rc "${rc}")
  string(REPLACE "slot1=pcivga" "slot1=cirrus" rc "${rc}")
  file(WRITE ${WORK}/usb.rc "${rc}")
endif()
# Linux probes for commands a small USB drive need not offer (READ CAPACITY(16), the
# event status and disc information of a CD) and for the device qualifier of a
# full-speed hub; the vendor request is the one the guest has refused on purpose.
set(tags "XHCI|USBMS|USBHI|USBHB|USBPR|SCSID|SCSIC")
set(exclude "Unknown SCSI command \\((9e|4a|51)\\)$|unknown request 0xc042$|unknown descriptor type: 0x06$")

if(restore)
  file(MAKE_DIRECTORY ${WORK}/state)
  execute_process(COMMAND ${PYTHON} ${SOURCE}/drive_runtime_menu.py ${PROG} ${WORK} save ${WORK}/state
                  INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                  TIMEOUT 1200)
  usb_guest_results(${WORK} "${tags}" "${exclude}")
  usb_guest_expect(${code} "KELVO-COPY ss readback ok" "KELVO-COPY hs readback ok" "KELVO-SAVE-NOW")
  if(NOT EXISTS ${WORK}/state/config OR log)
    message(FATAL_ERROR "no state was saved (exit ${code}):\n${out}\n${err}\nUSB errors:\n${log}")
  endif()
  file(RENAME ${WORK}/com1.out ${WORK}/com1-saved.out)
  file(RENAME ${WORK}/log.txt ${WORK}/log-saved.txt)
  execute_process(COMMAND ${PROG} -q -r state -log log.txt WORKING_DIRECTORY ${WORK}
                  INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                  TIMEOUT 1200)
  usb_guest_results(${WORK} "${tags}" "${exclude}")
  usb_guest_expect(${code} "KELVO-COPY ss readback ok" "KELVO-COPY hs readback ok" "KELVO-LP sent"
                   "KELVO-EXTRA-DONE")
  string(FIND "${console}" "KELVO-SAVE-NOW" again)
  if(NOT again EQUAL -1)
    message(FATAL_ERROR "the restored machine started the guest again:\n${console}")
  endif()
else()
  execute_process(COMMAND ${PROG} -q -f usb.rc -log log.txt WORKING_DIRECTORY ${WORK}
                  INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                  TIMEOUT 1200)
  usb_guest_results(${WORK} "${tags}" "${exclude}")
  usb_guest_expect(${code}
    "KELVO-PCI 0000:00:03.0 1033:0194 class=0c0330 driver=xhci_hcd"
    "new SuperSpeed USB device number"
    "KELVO-SPEED KELVO USB HARDDRIVE 5000"
    "KELVO-SPEED KELVO USB HARDDRIVE 12"
    "KELVO-USB 2-1 0409:005a"
    "KELVO-USB 2-1.1 0627:0001 USB Mouse"
    "KELVO-USB 2-1.2 0627:0001 USB Tablet"
    "KELVO-USB 2-1.3 0000:0000 KELVO USB CDROM"
    "KELVO-USB 2-1.4 03f0:1504 Deskjet 920C"
    "KELVO-USB 2-2 0000:0000 KELVO USB HARDDRIVE"
    "KELVO-USB 3-1 0000:0000 KELVO USB HARDDRIVE"
    "input: KELVO USB Mouse as"
    "input: KELVO USB Tablet as"
    "KELVO-DISK ss blocks=49152"
    "KELVO-DISK hs blocks=16384"
    "KELVO-STALL refused=EPIPE"
    "KELVO-STALL after=18 type=1"
    "KELVO-COPY ss readback ok"
    "KELVO-COPY hs readback ok"
    "KELVO-CD md5 ok"
    "KELVO-LP sent"
    "KELVO-EXTRA-DONE")
endif()
# The bytes the guest wrote reached the images.
foreach(disk ss hs)
  string(REGEX MATCH "KELVO-PATTERN ${disk} ([0-9]+) ([0-9a-f]+)" m "${console}")
  set(bytes ${CMAKE_MATCH_1})
  set(guest_md5 ${CMAKE_MATCH_2})
  set(image disk.img)
  if(disk STREQUAL "hs")
    set(image disk2.img)
  endif()
  execute_process(COMMAND sh -c "head -c ${bytes} ${image} | md5sum | cut -c1-32" WORKING_DIRECTORY ${WORK}
                  OUTPUT_VARIABLE host_md5 OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT bytes OR NOT guest_md5 STREQUAL host_md5)
    message(FATAL_ERROR "the ${disk} disk's image holds ${host_md5}, the guest wrote ${guest_md5} (${bytes} bytes)")
  endif()
endforeach()
file(MD5 ${WORK}/extra/job job_md5)
file(MD5 ${WORK}/lp.out printed_md5)
if(NOT job_md5 STREQUAL printed_md5)
  message(FATAL_ERROR "the printer's file is not the job the guest sent")
endif()
usb_guest_clean_end(${code})
