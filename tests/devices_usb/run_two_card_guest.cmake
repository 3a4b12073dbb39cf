# Debian's i386 Linux on a machine with the e1000 and the xHCI controller side by side,
# in the slot order ORDER (e1000-first or xhci-first): SeaBIOS sizes and places both
# memory windows, Linux's e1000 driver finds its card and takes a DHCP lease, and 4 MB
# written to the disk on the xHCI's USB 3.0 port read back and reach the image. The
# registry must have refused no window.
#   cmake -DPROG=kelvo -DMAKER=make-guest-iso.sh -DIMAGES=folder -DWORK=folder -DSOURCE=folder
#         -DORDER=e1000-first|xhci-first -P run_two_card_guest.cmake
include(${CMAKE_CURRENT_LIST_DIR}/usb_guest.cmake)
usb_guest_require()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra ${WORK}/tftp)
file(COPY ${SOURCE}/guest_two_cards/run ${SOURCE}/guest_two_cards/udhcpc.sh DESTINATION ${WORK}/extra
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
usb_guest_shell("head -c 8388608 /dev/zero > disk.img")
usb_guest_make_cd(${WORK}/probe.iso "usb-storage" --extra ${WORK}/extra --append cryptomgr.notests)
if(ORDER STREQUAL "xhci-first")
  set(slots "slot2=usb_xhci, slot3=e1000")
else()
  set(slots "slot2=e1000, slot3=usb_xhci")
endif()
usb_guest_write_rc(${WORK}/usb.rc 128 ${WORK}/probe.iso "plugin_ctrl: usb_xhci=1\n"
  "usb_xhci: enabled=1, port1=disk:${WORK}/disk.img\n"
  "e1000: enabled=1, mac=52:54:00:12:34:56, ethmod=vnet, ethdev=${WORK}/tftp\n")
file(READ ${WORK}/usb.rc rc)
string(REPLACE "slot1=pcivga" "slot1=pcivga, ${slots}" rc "${rc}")
file(WRITE ${WORK}/usb.rc "${rc}")
execute_process(COMMAND ${PROG} -q -f usb.rc -log log.txt WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 1200)
usb_guest_results(${WORK} "XHCI|USBMS|DEV|MEM0" "Unknown SCSI command \\((9e|4a|51)\\)$")
usb_guest_expect(${code}
  "8086:100e class=020000 driver=e1000"
  "1033:0194 class=0c0330 driver=xhci_hcd"
  "eth0: Intel(R) PRO/1000 Network Connection"
  "KELVO-NET-ADDR 192.168.10.2\n"
  "new SuperSpeed USB device number"
  "KELVO-COPY readback ok"
  "KELVO-EXTRA-DONE")
string(REGEX MATCH "KELVO-PATTERN ([0-9a-f]+)" m "${console}")
set(guest_md5 ${CMAKE_MATCH_1})
execute_process(COMMAND sh -c "head -c 4194304 disk.img | md5sum | cut -c1-32" WORKING_DIRECTORY ${WORK}
                OUTPUT_VARIABLE host_md5 OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT guest_md5 STREQUAL host_md5)
  message(FATAL_ERROR "the disk's image holds ${host_md5}, the guest wrote ${guest_md5}")
endif()
usb_guest_clean_end(${code})
