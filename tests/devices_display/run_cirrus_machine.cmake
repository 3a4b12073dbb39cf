# Whole machines with the Cirrus card, run by the snapshot harness (which presses the
# snapshot button after a number of emulated ticks):
#   banner: SeaBIOS with the card's VGA BIOS on PCI shows its banner on the text screen;
#   poweroff: Debian's i386 Linux from its GRUB CD boots to its power-off (PROG is then
#           kelvo or kelvodbg itself);
#   linux:  Debian's i386 Linux binds its cirrusfb driver to the PCI function, sets a
#           16-bit mode, and a program of ours draws a known picture through /dev/fb0
#           that the BMP snapshot must show pixel for pixel.
#   cmake -DPROG=harness -DIMAGES=guest-images -DCASE=banner|linux -DWORK=folder
#         [-DMAKE_ISO=make-guest-iso.sh -DCC=cc -DSRC=source-folder -DCHECK=fb-checker]
#         -P run_cirrus_machine.cmake
if(NOT EXISTS ${IMAGES}/firmware/bios.bin OR NOT EXISTS ${IMAGES}/firmware/vgabios-cirrus.bin)
  message("SKIP: no guest images in ${IMAGES}")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra)
set(machine "romimage: file=${IMAGES}/firmware/bios.bin\n")
string(APPEND machine "vgaromimage: file=${IMAGES}/firmware/vgabios-cirrus.bin\n")
string(APPEND machine "vga: extension=cirrus\npci: enabled=1, chipset=i440fx, slot1=cirrus\n")
string(APPEND machine "display_library: nogui\ninfo: action=ignore\n")

if(CASE STREQUAL "banner")
  # 15 emulated seconds: the boot menu's wait and the failed boot attempts fit well.
  set(ticks 60000000)
  set(when "")
  string(APPEND machine "megs: 32\n")
elseif(CASE STREQUAL "poweroff")
  string(APPEND machine "megs: 128\ncpu: ips=50000000\ncom1: enabled=1, mode=file, dev=com1.out\n")
  string(APPEND machine "ata0-slave: type=cdrom, path=${IMAGES}/linux-i386-grub.iso, status=inserted\nboot: cdrom\n")
  file(WRITE ${WORK}/t.rc "${machine}")
  execute_process(COMMAND ${PROG} -q -f t.rc -log log.txt WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 900)
  set(console "")
  if(EXISTS ${WORK}/com1.out)
    file(READ ${WORK}/com1.out console)
  endif()
  if(NOT console MATCHES "KELVO-GUEST-BOOTED" OR NOT console MATCHES "KELVO-GUEST-POWEROFF")
    message(FATAL_ERROR "the guest did not boot to its power-off (exit ${code}):\n${console}")
  endif()
  return()
elseif(CASE STREQUAL "linux")
  if(NOT EXISTS ${MAKE_ISO})
    message("SKIP: no guest CD tool at ${MAKE_ISO}")
    return()
  endif()
  execute_process(COMMAND ${CC} -m32 -static -O2 -I${SRC} ${SRC}/fbdraw.c -o ${WORK}/extra/fbdraw
                  RESULT_VARIABLE code ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message("SKIP: no static i386 C library (${err})")
    return()
  endif()
  # Kernel messages stay off the screen, the console's cursor is hidden and the program
  # reports on the serial line only: nothing but the program draws once it has started.
  # The picture stays until the snapshot.
  file(WRITE ${WORK}/extra/run "#!/bin/sh
dmesg -n 1
echo 0 > /sys/class/graphics/fbcon/cursor_blink
printf '\\033[?25l' > /dev/tty1
./fbdraw > /dev/ttyS0
echo KELVO-FB-UPTIME $(cut -d' ' -f1 /proc/uptime) > /dev/ttyS0
sleep 1000
")
  file(CHMOD ${WORK}/extra/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  # A quiet kernel: its messages at the serial line's 9600 baud would take a minute.
  execute_process(COMMAND bash ${MAKE_ISO} --modules "cirrusfb:mode_option=640x480-16@60"
                          --append quiet --extra ${WORK}/extra ${IMAGES} ${WORK}/fb.iso
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "the guest CD could not be made:\n${out}\n${err}")
  endif()
  # The snapshot is taken once the program has drawn; the ticks are the limit.
  set(ticks 40000000000)
  set(when KV_SNAPSHOT_WHEN=com1.out:KELVO-FB-DRAWN)
  string(APPEND machine "megs: 128\ncpu: ips=50000000\ncom1: enabled=1, mode=file, dev=com1.out\n")
  string(APPEND machine "ata0-slave: type=cdrom, path=${WORK}/fb.iso, status=inserted\nboot: cdrom\n")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

string(APPEND machine "config_interface: textconfig\n")
file(WRITE ${WORK}/t.rc "${machine}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${when} ${PROG} ${ticks} -q -f t.rc -log log.txt
                WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 900)

if(CASE STREQUAL "banner")
  if(NOT EXISTS ${WORK}/snapshot.txt)
    message(FATAL_ERROR "no snapshot.txt (exit ${code})\nstderr:\n${err}")
  endif()
  file(READ ${WORK}/snapshot.txt text)
  if(NOT text MATCHES "^SeaBIOS \\(version" OR NOT text MATCHES "No bootable device\\.")
    message(FATAL_ERROR "snapshot.txt does not show the banner and the missing disk:\n[${text}]")
  endif()
  return()
endif()

set(console "")
if(EXISTS ${WORK}/com1.out)
  file(READ ${WORK}/com1.out console)
endif()
message("${console}")
if(NOT console MATCHES "KELVO-PCI [0-9a-f:.]+ 1013:00b8 class=030000 driver=cirrusfb")
  message(FATAL_ERROR "cirrusfb did not bind to the card (exit ${code})")
endif()
if(NOT console MATCHES "KELVO-FB [^\n]* 640x480 bpp=16 " OR NOT console MATCHES "KELVO-FB-DRAWN")
  message(FATAL_ERROR "the program did not draw the picture in 640 x 480 x 16 (exit ${code})")
endif()
if(NOT EXISTS ${WORK}/snapshot.bmp)
  message(FATAL_ERROR "no snapshot.bmp (exit ${code})\nstderr:\n${err}")
endif()
execute_process(COMMAND ${CHECK} ${WORK}/snapshot.bmp 640 480 RESULT_VARIABLE differs ERROR_VARIABLE why)
if(differs)
  message(FATAL_ERROR "snapshot.bmp does not show the picture:\n${why}")
endif()
