# Symbols of the running i386 Linux guest. Debian's kernel package ships only a placeholder
# System.map, so the map comes from the guest itself: a first run of kelvo boots a CD whose
# /extra/run prints the kernel's text symbols from /proc/kallsyms (with nokaslr, so that
# the second boot puts them at the same addresses). The second run, in kelvodbg, loads them
# with 'ldsym', breaks at the kernel's power-off by name, tells the processor mode with
# 'info linux' and lets the guest power off. Included by run_control.cmake.
set(maker ${GUEST_TOOLS}/make-guest-iso.sh)
if(NOT EXISTS ${IMAGES}/linux-i386/vmlinuz OR NOT GUEST_TOOLS OR NOT EXISTS ${maker})
  message("SKIP: no guest images or no CD maker")
  return()
endif()
file(MAKE_DIRECTORY ${WORK}/extra)
file(WRITE ${WORK}/extra/run
     "#!/bin/sh\n"
     "grep -E ' [Tt] (kernel_power_off|kernel_restart|machine_power_off|start_kernel|do_exit)$' /proc/kallsyms"
     " | sed 's/^/KELVO-SYM /'\n")
file(CHMOD ${WORK}/extra/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
execute_process(COMMAND bash ${maker} --extra ${WORK}/extra --append "nokaslr cryptomgr.notests" ${IMAGES}
                        ${WORK}/symbols.iso
                RESULT_VARIABLE r OUTPUT_VARIABLE o ERROR_VARIABLE e)
if(NOT r EQUAL 0)
  fail("the CD maker failed (${r}):\n${o}\n${e}")
endif()
file(WRITE ${WORK}/machine.rc "${firmware}"
     "megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n"
     "display_library: nogui\ncom1: enabled=1, mode=file, dev=com1.out\ninfo: action=ignore\n"
     "cpu: ips=75000000\nlog: log.txt\n"
     "ata0-slave: type=cdrom, path=symbols.iso, status=inserted\nboot: cdrom\n")

# A Linux boot takes a while in kelvodbg.
set(RUN_TIMEOUT 1200)

# The first boot prints the map.
set(PROG ${KELVO})
run("")
unset(PROG)
file(READ ${WORK}/com1.out console)
string(REGEX MATCHALL "KELVO-SYM [0-9a-f]+ [Tt] [a-z_]+" lines "${console}")
set(map "")
foreach(line ${lines})
  string(REGEX REPLACE "KELVO-SYM ([0-9a-f]+) [Tt] ([a-z_]+)" "\\1 \\2\n" entry "${line}")
  string(APPEND map "${entry}")
endforeach()
string(REGEX MATCH "([0-9a-f]+) kernel_power_off\n" m "${map}")
if(NOT m)
  fail("the guest printed no kernel_power_off symbol:\n${console}")
endif()
set(addr ${CMAKE_MATCH_1})
file(WRITE ${WORK}/System.map "${map}")
file(REMOVE ${WORK}/com1.out)

# The second boot stops at the power-off, by name, and shows the symbol in its report.
# There the register, table and page commands show the kernel's state.
string(SUBSTRING "${addr}" 0 5 page)
string(CONCAT input "ldsym global \"System.map\"\nlb \"kernel_power_off\"\nc\ninfo linux\nblist\nr\nfpu\nsse\n"
       "creg\ninfo gdt 12 12\npage 0x${addr}\nc\n")
run("${input}")
expect_code(0)
expect_in_order("(0) Breakpoint 1, 0x00000000${addr} in ?? ()\nNext at t="
                "(kernel_power_off+0): " "  1 lbreakpoint    keep y   0x00000000${addr}\n"
                "CPU0:\nrax: 0x00000000_" "rip: 0x00000000_${addr}\neflags 0x" "XMM[15]: "
                "CR0=0x8" ": PG " "GDT[0x0c]=Code segment, base=0x00000000, limit=0xffffffff, Execute/Read"
                "linear page 0x00000000${page}000 maps to physical page 0x")
string(FIND "${err}" "status  word: 0x" at)
if(at LESS 0)
  fail("'fpu' printed no x87 state")
endif()
# Linux's kernel code selector is neither of the two that 'info linux' names.
string(FIND "${err}" "Processor mode: ??? protected=1 but unrecognized CS\n" at)
if(at LESS 0)
  fail("'info linux' did not tell the processor mode")
endif()
file(READ ${WORK}/com1.out console)
string(FIND "${console}" "reboot: Power down" at)
if(at LESS 0)
  fail("the guest did not go on to its power-off:\n${console}")
endif()
