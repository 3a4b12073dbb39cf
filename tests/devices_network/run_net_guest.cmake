# Debian's i386 Linux with the NE2000 (CARD pci or isa) or the e1000 (CARD e1000) on the
# virtual network: DHCP, ping, TFTP both ways (a 1 MB and a 40 MB file) and the
# refusals, checked from what the guest prints on its serial line and what lands in the
# TFTP folder. The e1000 boots the probe initramfs, whose driver must also accept the
# card's EEPROM and PHY and see the link up.
if(NOT EXISTS ${IMAGES}/firmware/bios.bin OR NOT EXISTS ${MAKE_ISO})
  message("SKIP: no guest images in ${IMAGES} or no guest builder")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra ${WORK}/tftp)

# A 1 MB file of fixed bytes to fetch, a secret beside the folder, a link out of it.
string(RANDOM LENGTH 4096 RANDOM_SEED 7 block)
set(chunk "")
foreach(i RANGE 255)
  string(APPEND chunk "${block}")
endforeach()
file(WRITE ${WORK}/tftp/one.bin "${chunk}")
file(MD5 ${WORK}/tftp/one.bin one_md5)
# 40 MB: more than 65,535 blocks of 512 bytes, past the wrap of TFTP's block number.
foreach(i RANGE 39)
  string(SUBSTRING "${chunk}" ${i} 1 mark)
  file(APPEND ${WORK}/tftp/big.bin "${mark}${chunk}")
endforeach()
file(MD5 ${WORK}/tftp/big.bin big_md5)
file(WRITE ${WORK}/secret "secret\n")
file(CREATE_LINK ${WORK}/secret ${WORK}/tftp/link SYMBOLIC)

file(WRITE ${WORK}/extra/udhcpc.sh "#!/bin/sh
[ \"$1\" = bound ] || [ \"$1\" = renew ] || exit 0
ifconfig $interface $ip netmask \${subnet:-255.255.255.0} up
")
set(link_report "")
if(CARD STREQUAL "e1000")
  # The driver reports the link a moment after the interface comes up.
  set(link_report "sleep 3\ndmesg | grep 'e1000' | sed 's/^/KELVO-E1000 /'\n")
endif()
file(WRITE ${WORK}/extra/run "#!/bin/sh
ip link set eth0 up
${link_report}udhcpc -i eth0 -n -q -s /extra/udhcpc.sh >/dev/null 2>&1
echo \"KELVO-NET-ADDR $(ifconfig eth0 | sed -n 's/.*inet addr:\\([0-9.]*\\).*/\\1/p')\"
ping -c 3 192.168.10.1 | grep 'packets transmitted' | sed 's/^/KELVO-PING /'
cd /tmp
tftp -g -r one.bin 192.168.10.1 && echo \"KELVO-GET $(md5sum one.bin)\"
tftp -g -r big.bin 192.168.10.1 && echo \"KELVO-BIG $(md5sum big.bin)\" && rm big.bin
echo hello-from-guest > put.txt
tftp -p -l put.txt -r put.txt 192.168.10.1 && echo KELVO-PUT-OK
tftp -p -l put.txt -r put.txt 192.168.10.1 2>&1 | sed 's/^/KELVO-PUT2 /'
tftp -g -r ../secret 192.168.10.1 2>&1 | sed 's/^/KELVO-DOTDOT /'
tftp -g -r link 192.168.10.1 2>&1 | sed 's/^/KELVO-LINK /'
")
file(CHMOD ${WORK}/extra/run ${WORK}/extra/udhcpc.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

if(CARD STREQUAL "e1000")
  set(iso_options --probe)
else()
  set(iso_options --modules ${MODULES})
endif()
execute_process(COMMAND bash ${MAKE_ISO} ${iso_options}
                        --extra ${WORK}/extra ${IMAGES} ${WORK}/net.iso
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the guest CD could not be made:\n${out}\n${err}")
endif()

set(machine "romimage: file=${IMAGES}/firmware/bios.bin\n")
string(APPEND machine "vgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n")
if(CARD STREQUAL "e1000")
  string(APPEND machine "pci: enabled=1, chipset=i440fx, slot1=pcivga, slot2=e1000\n")
  string(APPEND machine "e1000: enabled=1, mac=52:54:00:12:34:56, ethmod=vnet, ethdev=${WORK}/tftp\n")
elseif(CARD STREQUAL "pci")
  string(APPEND machine "pci: enabled=1, chipset=i440fx, slot1=pcivga, slot2=ne2k\n")
  string(APPEND machine "ne2k: mac=52:54:00:12:34:56, ethmod=vnet, ethdev=${WORK}/tftp\n")
else()
  string(APPEND machine "pci: enabled=1, chipset=i440fx, slot1=pcivga\n")
  string(APPEND machine "ne2k: ioaddr=0x300, irq=5, mac=52:54:00:12:34:56, ethmod=vnet, ethdev=${WORK}/tftp\n")
endif()
string(APPEND machine "megs: 128\nvga: extension=vbe\ndisplay_library: nogui\n")
string(APPEND machine "com1: enabled=1, mode=file, dev=com1.out\ncpuid: mmx=0, sse=none\n")
string(APPEND machine "info: action=ignore\ncpu: ips=75000000\n")
string(APPEND machine "ata0-slave: type=cdrom, path=${WORK}/net.iso, status=inserted\nboot: cdrom\n")
file(WRITE ${WORK}/net.rc "${machine}")
execute_process(COMMAND ${PROG} -q -f net.rc -log log.txt WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 1000)
set(console "")
if(EXISTS ${WORK}/com1.out)
  file(READ ${WORK}/com1.out console)
endif()
message("${console}")
set(card_lines "")
if(CARD STREQUAL "e1000")
  set(card_lines "8086:100e class=020000 driver=e1000" "KELVO-NET eth0 mac=52:54:00:12:34:56 driver=e1000"
                 "eth0: Intel(R) PRO/1000 Network Connection" "eth0 NIC Link is Up 1000 Mbps Full Duplex")
  string(FIND "${console}" "EEPROM Checksum Is Not Valid" bad)
  if(NOT bad LESS 0)
    message(FATAL_ERROR "the driver refused the EEPROM's checksum")
  endif()
endif()
foreach(expect ${card_lines} "KELVO-NET-ADDR 192.168.10.2\n"
               "KELVO-PING 3 packets transmitted, 3 packets received"
               "KELVO-GET ${one_md5}"
               "KELVO-BIG ${big_md5}"
               "KELVO-PUT-OK"
               "KELVO-PUT2 tftp: server error: (6) File exists"
               "KELVO-DOTDOT tftp: server error: (2) Access violation"
               "KELVO-LINK tftp: server error: (1) File not found: link"
               "KELVO-GUEST-POWEROFF")
  string(FIND "${console}" "${expect}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the guest's serial line lacks \"${expect}\" (exit ${code})")
  endif()
endforeach()
file(READ ${WORK}/tftp/put.txt put)
if(NOT put STREQUAL "hello-from-guest\n")
  message(FATAL_ERROR "the file the guest put holds \"${put}\"")
endif()
