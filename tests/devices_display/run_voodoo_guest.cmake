# Debian's i386 Linux with the 3D card beside the VGA: its sstfb driver finds the card,
# identifies the DAC, sizes the memory and sets its default 640x480 mode, and the frame
# buffer console moves onto it; a raw RGB565 picture written to /dev/fb0 row by row is
# what a snapshot shows, byte for byte, and reads back unchanged; vgapass hands the screen
# to the VGA and takes it back; a state saved while the card shows the picture (and one
# saved while a mode change is pending) restores to the same snapshot.
# With -DCLIPPING=1 the driver keeps its default clipping, which writes through the pixel
# pipeline with the clip window on: a picture 1024 pixels wide, written bottom up after
# the first, must leave the screen as it was (columns 640-1023 fall outside the window).
#   cmake -DHARNESS=voodoo_guest_run -DIMAGES=folder -DMAKE_ISO=make-guest-iso.sh
#         -DSOURCE=fbtest.c -DCC=gcc -DWORK=folder [-DCLIPPING=1] -P run_voodoo_guest.cmake
if(NOT EXISTS ${IMAGES}/firmware/bios.bin OR NOT EXISTS ${MAKE_ISO})
  message("SKIP: no guest images in ${IMAGES} or no guest builder")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra ${WORK}/state ${WORK}/state_pending)
execute_process(COMMAND ${CC} -O2 -m32 -static -o ${WORK}/extra/fbtest ${SOURCE} RESULT_VARIABLE code
                ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message("SKIP: no static i386 C library to build the guest program:\n${err}")
  return()
endif()
execute_process(COMMAND ${HARNESS} image ${WORK}/extra/picture.raw)
set(modules "sstfb:clipping=0")
set(wide "")
if(CLIPPING)
  set(modules "sstfb")
  execute_process(COMMAND ${HARNESS} image-wide ${WORK}/extra/wide.raw)
  set(wide "./fbtest write wide.raw 1024 480 reverse")
  set(wide_done "KELVO-FB 1024 wide rows written bottom up")
endif()
file(MD5 ${WORK}/extra/picture.raw picture_md5)
execute_process(COMMAND ${HARNESS} expect ${WORK}/extra/picture.raw 640 480 ${WORK}/expect.bmp)
file(WRITE ${WORK}/extra/run "#!/bin/sh
dmesg | grep -i -e sstfb -e voodoo -e 'frame buffer' -e 'fb0' | sed 's/^/KELVO-DMESG /'
# The picture must not share the frame buffer with the console's text and cursor.
for v in /sys/class/vtconsole/vtcon*; do
  grep -q 'frame buffer' $v/name && echo 0 > $v/bind
done
./fbtest write picture.raw 640 480
back=$(mktemp)
./fbtest read \"$back\" 640 480
md5sum \"$back\" | sed 's/ .*//; s/^/KELVO-BACK-MD5 /'
${wide}
sleep 1
echo KELVO-SNAP card
sleep 1
echo KELVO-SAVE state
sleep 1
echo KELVO-SAVE-PENDING state_pending
sleep 1
echo 1 > /sys/class/graphics/fb0/vgapass
sleep 1
echo KELVO-SNAP vga
sleep 1
echo 0 > /sys/class/graphics/fb0/vgapass
sleep 1
echo KELVO-SNAP again
sleep 1
")
file(CHMOD ${WORK}/extra/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND bash ${MAKE_ISO} --modules "${modules}" --extra ${WORK}/extra ${IMAGES}
                        ${WORK}/voodoo.iso
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the guest CD could not be made:\n${out}\n${err}")
endif()

set(machine "romimage: file=${IMAGES}/firmware/bios.bin\n")
string(APPEND machine "vgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n")
string(APPEND machine "pci: enabled=1, chipset=i440fx, slot1=pcivga, slot2=voodoo\n")
string(APPEND machine "plugin_ctrl: voodoo=1\n")
string(APPEND machine "megs: 128\nvga: extension=vbe\ndisplay_library: nogui\n")
string(APPEND machine "com1: enabled=1, mode=file, dev=com1.out\ncpuid: mmx=0, sse=none\n")
string(APPEND machine "info: action=report\ncpu: ips=75000000\n")
string(APPEND machine "ata0-slave: type=cdrom, path=${WORK}/voodoo.iso, status=inserted\nboot: cdrom\n")
file(WRITE ${WORK}/voodoo.rc "${machine}")
execute_process(COMMAND ${HARNESS} run -q -f voodoo.rc -log log.txt WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 1000)
set(console "")
if(EXISTS ${WORK}/com1.out)
  file(READ ${WORK}/com1.out console)
endif()
message("${console}")
file(READ ${WORK}/log.txt log)
foreach(expect "Voodoo Graphics (revision 1) with ICS ICS5342 dac" "KELVO-FB id=Voodoo Graphics" "KELVO-FB write 480 rows" "KELVO-FB read 480 rows"
               "KELVO-BACK-MD5 ${picture_md5}" "KELVO-EXTRA-DONE" ${wide_done})
  string(FIND "${console}" "${expect}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the guest's serial line lacks \"${expect}\" (exit ${code})\n${err}")
  endif()
endforeach()
if(NOT console MATCHES "Console: switching to colour frame buffer device")
  message(FATAL_ERROR "the console did not move onto the card's frame buffer")
endif()
if(NOT log MATCHES "Voodoo output 639x480@[0-9]+Hz")
  message(FATAL_ERROR "the card did not report its 640x480 output:\n${log}")
endif()
foreach(shot card again)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/expect.bmp ${WORK}/${shot}.bmp
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${shot}.bmp is not the picture written to /dev/fb0 (exit ${code})\n${err}")
  endif()
endforeach()
# With vgapass set the VGA shows its own screen again.
if(NOT EXISTS ${WORK}/vga.txt AND NOT EXISTS ${WORK}/vga.bmp)
  message(FATAL_ERROR "no snapshot of the VGA's screen")
endif()
if(EXISTS ${WORK}/vga.bmp)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/expect.bmp ${WORK}/vga.bmp
                  RESULT_VARIABLE differs)
  if(NOT differs)
    message(FATAL_ERROR "vgapass=1 left the card's picture on the screen")
  endif()
endif()
foreach(folder state state_pending)
  execute_process(COMMAND ${HARNESS} restored ${folder} -q -r ${folder} WORKING_DIRECTORY ${WORK}
                  INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 300)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/expect.bmp ${WORK}/${folder}.bmp
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "the machine restored from ${folder} does not show the picture (exit ${code})\n${err}")
  endif()
endforeach()
