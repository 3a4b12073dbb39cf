# Debian's i386 Linux with usb-storage and usblp on a UHCI machine whose first root port
# holds a 1 MB disk image and whose second holds a hub with a CD-ROM image (made with
# xorriso) and a printer behind it. The guest script (guest_storage/run) writes a pattern
# to the disk and reads it back, checks the CD's files by md5sum and sends a print job;
# the CD is ejected through the run-time menu (drive_cd_eject.py) while the guest
# watches TEST UNIT READY. Here the disk image must hold the pattern and the printer's
# file the job, byte for byte. Without the guest images, the CD maker, Python, xorriso or
# a static i386 C library the run reports SKIP.
#   cmake -DPROG=kelvo -DMAKER=make-guest-iso.sh -DIMAGES=folder -DWORK=folder -DSOURCE=folder
#         -DCC=gcc -DPYTHON=python3 -P run_storage_guest.cmake
if(NOT EXISTS ${IMAGES}/linux-i386/vmlinuz OR NOT MAKER OR NOT EXISTS ${MAKER})
  message("SKIP: no guest images or no CD maker")
  return()
endif()
if(NOT PYTHON)
  message("SKIP: no Python to drive the run-time menu")
  return()
endif()
find_program(XORRISO xorriso)
if(NOT XORRISO)
  message("SKIP: no xorriso")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra ${WORK}/cd)
execute_process(COMMAND ${CC} -O2 -m32 -static -o ${WORK}/extra/sgtur ${SOURCE}/guest_storage/sgtur.c
                RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message("SKIP: no static i386 build here (gcc-multilib):\n${err}")
  return()
endif()
file(COPY ${SOURCE}/guest_storage/run DESTINATION ${WORK}/extra
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The media and the print job: random bytes, so that any byte the path changes shows.
execute_process(COMMAND sh -c "head -c 1048576 /dev/zero > disk.img && head -c 8192 /dev/urandom > extra/pattern \
&& head -c 10000 /dev/urandom > extra/job && head -c 300000 /dev/urandom > cd/data.bin \
&& echo 'a file on the USB CD-ROM' > cd/readme.txt" WORKING_DIRECTORY ${WORK} RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "could not make the media")
endif()
file(MD5 ${WORK}/cd/data.bin data_md5)
file(MD5 ${WORK}/cd/readme.txt readme_md5)
file(WRITE ${WORK}/extra/cd.md5 "${data_md5}  data.bin\n${readme_md5}  readme.txt\n")
execute_process(COMMAND ${XORRISO} -as mkisofs -quiet -o ${WORK}/usb-cd.iso ${WORK}/cd
                RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "xorriso failed (${code}):\n${err}")
endif()
execute_process(COMMAND bash ${MAKER} --probe --modules "usb-storage usblp isofs" --extra ${WORK}/extra
                        --append cryptomgr.notests ${IMAGES} ${WORK}/probe.iso
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the CD maker failed (${code}):\n${out}\n${err}")
endif()

file(WRITE ${WORK}/usb.rc
  "romimage: file=${IMAGES}/firmware/bios.bin\n"
  "vgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n"
  "megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n"
  "display_library: nogui\ncom1: enabled=1, mode=file, dev=com1.out\ninfo: action=ignore\n"
  "cpu: ips=75000000\n"
  "ata0-slave: type=cdrom, path=${WORK}/probe.iso, status=inserted\nboot: cdrom\n"
  "usb_uhci: enabled=1, port1=disk:${WORK}/disk.img, port2=hub:4, "
  "options2=\"port1:cdrom:${WORK}/usb-cd.iso, port2:printer:${WORK}/lp.out\"\n")
# The guest asks for the eject on its serial line; the driver answers through the
# run-time menu as a user at the console would.
execute_process(COMMAND ${PYTHON} ${SOURCE}/drive_cd_eject.py ${PROG} ${WORK}
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 1200)
set(console "")
if(EXISTS ${WORK}/com1.out)
  file(READ ${WORK}/com1.out console)
endif()
set(log "")
if(EXISTS ${WORK}/log.txt)
  file(STRINGS ${WORK}/log.txt log_lines REGEX "[0-9]+[ep]\\[(UHCI|USBMS|USBHB|USBPR|SCSID|SCSIC)")
  # Linux probes for commands a small USB drive need not offer (READ CAPACITY(16), the
  # event status and disc information of a CD), and the target refuses them.
  list(FILTER log_lines EXCLUDE REGEX "Unknown SCSI command \\((9e|4a|51)\\)$")
  string(JOIN "\n" log ${log_lines})
endif()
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
foreach(expected ${expected_lines})
  string(FIND "${console}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the serial line lacks \"${expected}\" (exit ${code}):\n${console}\nUSB errors:\n${log}")
  endif()
endforeach()
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the guest powered off but the program ended with ${code}")
endif()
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
if(log)
  message(FATAL_ERROR "the USB models logged errors:\n${log}")
endif()
