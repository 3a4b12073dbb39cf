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
include(${CMAKE_CURRENT_LIST_DIR}/kvm_cd.cmake)
kv_kvm_prepare(kvm_client)
kv_kvm_boot([=[#!/bin/sh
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
]=] 900)
# Kernel messages may interleave with the client's lines: only the client's are compared.
string(REGEX MATCHALL "KVM-[^\n]*\n" lines "${printed}")
string(JOIN "" client ${lines})
file(READ ${EXPECTED} expected)
if(NOT client STREQUAL expected)
  message(FATAL_ERROR "the guest printed\n${client}\n--- expected:\n${expected}\n--- console:\n${serial}")
endif()
if(NOT serial MATCHES "KELVO-GUEST-POWEROFF uptime")
  message(FATAL_ERROR "the guest did not reach its power-off (exit ${code}):\n${serial}")
endif()
kv_kvm_check_log()
