# Debian's i386 Linux with usb-storage and usblp on a UHCI machine whose first root port
# holds a 1 MB disk image and whose second holds a hub with a CD-ROM image (made with
# xorriso) and a printer behind it. The guest script (guest_storage/run) writes a pattern
# to the disk and reads it back, checks the CD's files by md5sum and sends a print job;
# the CD is ejected through the run-time menu (drive_runtime_menu.py) while the guest
# watches TEST UNIT READY. Here the disk image must hold the pattern and the printer's
# file the job, byte for byte. Without the guest images, the CD maker, Python, xorriso or
# a static i386 C library the run reports SKIP.
#   cmake -DPROG=kelvo -DMAKER=make-guest-iso.sh -DIMAGES=folder -DWORK=folder -DSOURCE=folder
#         -DCC=gcc -DPYTHON=python3 -P run_storage_guest.cmake
include(${CMAKE_CURRENT_LIST_DIR}/usb_guest.cmake)
usb_guest_require(xorriso)
if(NOT PYTHON)
  message("SKIP: no Python to drive the run-time menu")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra ${WORK}/cd)
usb_guest_compile(${WORK}/extra/sgtur ${SOURCE}/guest_storage/sgtur.c)
usb_guest_run_script(${SOURCE}/guest_storage/run ${WORK}/extra)

# The media and the print job: random bytes, so that any byte the path changes shows.
usb_guest_shell("head -c 1048576 /dev/zero > disk.img && head -c 8192 /dev/urandom > extra/pattern \
&& head -c 10000 /dev/urandom > extra/job && head -c 300000 /dev/urandom > cd/data.bin \
&& echo 'a file on the USB CD-ROM' > cd/readme.txt")
file(MD5 ${WORK}/cd/data.bin data_md5)
file(MD5 ${WORK}/cd/readme.txt readme_md5)
file(WRITE ${WORK}/extra/cd.md5 "${data_md5}  data.bin\n${readme_md5}  readme.txt\n")
usb_guest_iso(${WORK}/cd ${WORK}/usb-cd.iso)
usb_guest_make_cd(${WORK}/probe.iso "usb-storage usblp isofs" --extra ${WORK}/extra --append cryptomgr.notests)

usb_guest_write_rc(${WORK}/usb.rc 128 ${WORK}/probe.iso
  "usb_uhci: enabled=1, port1=disk:${WORK}/disk.img, port2=hub:4, "
  "options2=\"port1:cdrom:${WORK}/usb-cd.iso, port2:printer:${WORK}/lp.out\"\n")
# The guest asks for the eject on its serial line; the driver answers through the
# run-time menu as a user at the console would.
execute_process(COMMAND ${PYTHON} ${SOURCE}/drive_runtime_menu.py ${PROG} ${WORK} eject
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 1200)
# Linux probes for commands a small USB drive need not offer (READ CAPACITY(16), the
# event status and disc information of a CD), and the target refuses them.
usb_guest_results(${WORK} "UHCI|USBMS|USBHB|USBPR|SCSID|SCSIC" "Unknown SCSI command \\((9e|4a|51)\\)$")
set(expected_lines
  # The hub's device descriptor names no strings: the ids alone.
  "KELVO-USB 1-2 0409:005a"
  "KELVO-USB 1-2.1 0000:0000 KELVO USB CDROM"
  "KELVO-USB 1-2.2 03f0:1504 Deskjet 920C"
  "KELVO-USB 1-1 0000:0000 KELVO USB HARDDRIVE"
  "blocks=2048"
  "KELVO-DISK readback ok"
  "KELVO-CD md5 ok"
  "KELVO-TUR before status=0"
  "KELVO-EJECT-NOW"
  "KELVO-TUR after status=2 key=2 asc=3a"
  "KELVO-LP sent"
  "KELVO-EXTRA-DONE")
usb_guest_expect(${code} ${expected_lines})
# What the guest wrote reached the host's files.
file(READ ${WORK}/extra/pattern pattern_hex HEX)
file(READ ${WORK}/disk.img on_disk_hex OFFSET 32768 LIMIT 8192 HEX)
if(NOT pattern_hex STREQUAL on_disk_hex)
  message(FATAL_ERROR "the disk image does not hold the pattern the guest wrote at block 64")
endif()
file(SIZE ${WORK}/disk.img disk_size)
if(NOT disk_size EQUAL 1048576)
  message(FATAL_ERROR "the disk image changed its size to ${disk_size}")
endif()
file(MD5 ${WORK}/extra/job job_md5)
file(MD5 ${WORK}/lp.out printed_md5)
if(NOT job_md5 STREQUAL printed_md5)
  file(SIZE ${WORK}/lp.out printed_size)
  message(FATAL_ERROR "the printer's file (${printed_size} bytes) is not the job the guest sent")
endif()
usb_guest_clean_end(${code})
