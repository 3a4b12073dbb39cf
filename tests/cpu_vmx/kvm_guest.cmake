# Linux's KVM as the hypervisor in kelvodbg: Debian's amd64 kernel loads kvm_intel on a
# model with VMX and EPT, and a small /dev/kvm client (kvm_client.c, built here with the
# host's gcc -static) runs a few instructions in VMs of its own: OUTs to port 0xE9 and
# through DX to 0x3F8, an IN, stores and loads outside the VM's memory, an injected
# interrupt and a 64-bit guest, each ending in a HLT, and prints the KVM_EXIT_IO,
# KVM_EXIT_MMIO and KVM_EXIT_HLT exits it sees. Then kvm_intel is loaded again with ept=0,
# so that KVM runs the real-mode code as a virtual-8086 guest under shadow paging, and the
# client runs once more. All of it in one boot.
#   cmake -DPROG=kelvodbg -DIMAGES=folder -DISO_TOOL=make-guest-iso.sh -DCC=gcc
#         -DSOURCE=kvm_client.c -DEXPECTED=kvm_guest.expected -DWORK=folder -P kvm_guest.cmake
# Reports SKIP when the amd64 guest images, the CD tool or a static C library is missing.
cmake_policy(SET CMP0054 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/../support/guest_cd_run.cmake)
if(NOT EXISTS ${IMAGES}/linux-amd64/vmlinuz OR NOT EXISTS ${IMAGES}/firmware/bios.bin)
  message("SKIP: no amd64 guest images in ${IMAGES}")
  return()
endif()
if(NOT EXISTS ${ISO_TOOL})
  message("SKIP: no guest CD tool at ${ISO_TOOL}")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/extra)
execute_process(COMMAND ${CC} -O2 -static -o ${WORK}/extra/kvm_client ${SOURCE}
                RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message("SKIP: no static amd64 build of the KVM client here:\n${err}")
  return()
endif()
file(WRITE ${WORK}/extra/run [=[#!/bin/sh
params() {
  for p in ept vpid unrestricted_guest; do
    echo "KVM-PARAM $p=$(cat /sys/module/kvm_intel/parameters/$p 2>&1)"
  done
}
params
/extra/kvm_client real mmio irq spin long apic
echo "KVM-CLIENT exit=$?"
module=$(find /lib/modules -name 'kvm-intel.ko*' | head -1)
rmmod kvm_intel && insmod "$module" ept=0
echo "KVM-RELOAD ept=0 exit=$?"
params
/extra/kvm_client real mmio irq spin long apic
echo "KVM-CLIENT exit=$?"
]=])
file(CHMOD ${WORK}/extra/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
# quiet and no crypto self-tests: the boot is most of the run's time.
execute_process(COMMAND bash ${ISO_TOOL} --arch amd64 --modules kvm-intel --extra ${WORK}/extra
                        --append "quiet cryptomgr.notests" ${IMAGES} ${WORK}/kvm.iso
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the guest CD was not made (${code}):\n${out}\n${err}")
endif()
kv_run_guest_cd(PROG ${PROG} WORK ${WORK} ISO ${WORK}/kvm.iso IMAGES ${IMAGES} MEGS 256
                MACHINE "cpu: model=corei7_sandy_bridge_2600k, ips=75000000" TIMEOUT 900 WATCH_PANIC)
string(REGEX MATCH "KELVO-EXTRA-START[^\n]*\n(.*)KELVO-EXTRA-DONE" found "${serial}")
if(NOT found)
  message(FATAL_ERROR "the guest did not run the KVM client (exit ${code}):\n${serial}\n${err}")
endif()
# Kernel messages may interleave with the client's lines: only the client's are compared.
string(REGEX MATCHALL "KVM-[^\n]*\n" lines "${CMAKE_MATCH_1}")
string(JOIN "" printed ${lines})
file(READ ${EXPECTED} expected)
if(NOT printed STREQUAL expected)
  message(FATAL_ERROR "the guest printed\n${printed}\n--- expected:\n${expected}\n--- console:\n${serial}")
endif()
if(NOT serial MATCHES "KELVO-GUEST-POWEROFF uptime")
  message(FATAL_ERROR "the guest did not reach its power-off (exit ${code}):\n${serial}")
endif()
file(READ ${WORK}/log.txt log)
if(log MATCHES ">>PANIC<<")
  message(FATAL_ERROR "kelvodbg panicked:\n${log}")
endif()
