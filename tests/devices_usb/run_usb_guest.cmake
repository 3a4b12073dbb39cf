# Debian's i386 Linux with its UHCI and HID drivers on a machine whose root ports hold
# the USB mouse and tablet (CASE mouse_tablet) or the keypad (CASE keypad): the kernel
# must enumerate them and bind them as input devices. The probe CD is made from the
# shared guest images once per build folder; without them or the CD maker the run
# reports SKIP.
#   cmake -DPROG=kelvo -DMAKER=make-guest-iso.sh -DIMAGES=folder -DWORK=folder -DCASE=name -P run_usb_guest.cmake
include(${CMAKE_CURRENT_LIST_DIR}/usb_guest.cmake)
usb_guest_require()
file(MAKE_DIRECTORY ${WORK})
set(cd_image ${WORK}/usb-probe.iso)
if(NOT EXISTS ${cd_image})
  usb_guest_make_cd(${cd_image}.part "usbhid hid-generic")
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
usb_guest_write_rc(${WORK}/usb.rc 128 ${cd_image} "usb_uhci: enabled=1, ${ports}\n")
execute_process(COMMAND ${PROG} -q -f usb.rc -log log.txt WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 1200)
# The keypad's second interface names string 6, which the model does not hold: Linux
# asks for it and is refused, as the hardware this models refuses it.
usb_guest_results(${WORK} "UHCI|USBHI" "unknown string descriptor 0x06$")
usb_guest_expect(${code} ${expected_lines} "KELVO-PROBE-DONE")
usb_guest_clean_end(${code})
