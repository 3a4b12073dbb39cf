# A nested Linux in kelvodbg: Debian's amd64 kernel loads kvm_intel on a model with VMX
# and EPT, and kvm_linux.c (a /dev/kvm monitor of ours, built here with the host's gcc
# -static) boots Debian's i386 kernel and initrd in a VM with KVM's in-kernel interrupt
# controllers and PIT, its serial console on the monitor's standard output. The nested
# kernel must reach its init on the interrupts KVM injects alone: the monitor never
# touches the vCPU's events.
#   cmake -DPROG=kelvodbg -DIMAGES=folder -DISO_TOOL=make-guest-iso.sh -DCC=gcc
#         -DSOURCE=kvm_linux.c -DWORK=folder -P kvm_linux.cmake
# Reports SKIP when the guest images, the CD tool or a static C library is missing.
cmake_policy(SET CMP0054 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/kvm_cd.cmake)
kv_kvm_prepare(kvm_linux linux-i386/vmlinuz linux-i386/initrd.gz)
file(COPY_FILE ${IMAGES}/linux-i386/vmlinuz ${WORK}/extra/vmlinuz)
file(COPY_FILE ${IMAGES}/linux-i386/initrd.gz ${WORK}/extra/initrd.gz)
# The nested kernel calibrates its delay loop against the ticks of the PIT that KVM
# emulates: the boot stalls there if an interrupt KVM has for it is never injected.
# nolapic: KVM's 8259 asks the local APIC whether LINT0 takes its interrupt only when its
# output rises, and never again. Linux masks LINT0 while it sets up its local APIC (it
# soft-disables the APIC first), for some forty register accesses that each cost KVM two
# exits; two levels of emulation stretch that to longer than a PIT period, so a tick
# always rises there and is never delivered. On hardware the window is a few percent of
# a tick. Without a local APIC the 8259 reaches the CPU through LINT0 as KVM resets it.
kv_kvm_boot([=[#!/bin/sh
/extra/kvm_linux /extra/vmlinuz /extra/initrd.gz 600 "console=ttyS0 earlyprintk=ttyS0 nolapic" "Run /init as init process"
echo "KVM-LINUX exit=$?"
]=] 1200)
if(NOT serial MATCHES "NESTED\\| [^\n]*Run /init as init process" OR NOT serial MATCHES "KVM-LINUX exit=0")
  message(FATAL_ERROR "the nested kernel did not reach its init:\n${serial}")
endif()
kv_kvm_check_log()
