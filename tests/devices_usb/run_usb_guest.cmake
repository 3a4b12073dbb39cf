# Debian's i386 Linux with its UHCI and HID drivers on a machine whose root ports hold
# the USB mouse and tablet (CASE mouse_tablet) or the keypad (CASE keypad): the kernel
# must enumerate them and bind them as input devices. The probe CD is made from the shared guest images once per build folder;
# without them or the CD maker the run reports SKIP.
#   cmake -DPROG=kelvo -DMAKER=make-guest-iso.sh -DIMAGES=folder -DWORK=folder -DCASE=name -P run_usb_guest.cmake
if(NOT EXISTS ${IMAGES}/linux-i386/vmlinuz OR NOT MAKER OR NOT EXISTS ${MAKER})
  message("SKIP: no guest images or no CD maker")
  return()
endif()
file(MAKE_DIRECTORY ${WORK})
set(cd_image ${WORK}/usb-probe.iso)
if(NOT EXISTS ${cd_image})
  execute_process(COMMAND bash ${MAKER} --probe --modules "usbhid hid-generic" ${IMAGES} ${cd_image}.part
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "the CD maker failed (${code}):\n${out}\n${err}")
  endif()
  file(RENAME ${cd_image}.part ${cd_image})
endif()
if(CASE STREQUAL "iso")
  return()
endif()
if(CASE STREQUAL "keypad")
  set(ports "port1=keypad")
  set(expected_lines "KELVO-USB 1-1 04b4:0101 USB/PS2 Keypad" "input: KELVO USB/PS2 Keypad as")
else()
  set(ports "port1=mouse, port2=tablet")
  set(expected_lines "KELVO-USB 1-1 0627:0001 USB Mouse" "KELVO-USB 1-2 0627:0001 USB Tablet"
                     "input: KELVO USB Mouse as" "input: KELVO USB Tablet as")
endif()
set(WORK ${WORK}/${CASE})
file(MAKE_DIRECTORY ${WORK})
file(REMOVE ${WORK}/com1.out ${WORK}/log.txt)
file(WRITE ${WORK}/usb.rc
  "romimage: file=${IMAGES}/firmware/bios.bin\n"
  "vgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n"
  "megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n"
  "display_library: nogui\ncom1: enabled=1, mode=file, dev=com1.out\ninfo: action=ignore\n"
  "cpu: ips=75000000\n"
  "ata0-slave: type=cdrom, path=${cd_image}, status=inserted\nboot: cdrom\n"
  "usb_uhci: enabled=1, ${ports}\n")
execute_process(COMMAND ${PROG} -q -f usb.rc -log log.txt WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 1200)
set(console "")
if(EXISTS ${WORK}/com1.out)
  file(READ ${WORK}/com1.out console)
endif()
set(log "")
if(EXISTS ${WORK}/log.txt)
  file(STRINGS ${WORK}/log.txt log_lines REGEX "[0-9]+[ep]\\[(UHCI|USBHI)")
  # The keypad's second interface names string 6, which the model does not hold: Linux
  # asks for it and is refused, as the hardware this models refuses it.
  list(FILTER log_lines EXCLUDE REGEX "unknown string descriptor 0x06$")
  string(JOIN "\n" log ${log_lines})
endif()
foreach(expected ${expected_lines} "KELVO-PROBE-DONE")
  string(FIND "${console}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the serial line lacks \"${expected}\" (exit ${code}):\n${console}\nUSB errors:\n${log}")
  endif()
endforeach()
if(log)
  message(FATAL_ERROR "the USB models logged errors:\n${log}")
endif()
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the guest powered off but the program ended with ${code}")
endif()
