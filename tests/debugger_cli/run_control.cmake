# Run control on guest code: kelvodbg stopping, stepping and tracing small nasm programs
# (a ROM program, a boot sector that SeaBIOS loads from a floppy) and the i386 Linux guest.
#   cmake -DKELVODBG=path -DKELVO=path -DROMS=folder -DCASE=name -DWORK=folder -DIMAGES=folder
#         -DGUEST_TOOLS=folder -DSRC=folder -P run_control.cmake
cmake_policy(SET CMP0054 NEW)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
include(${SRC}/transcript_lib.cmake)

# The machine: a ROM program at 0xF0000, or SeaBIOS booting the boot sector from a floppy.
function(rom_machine prog)
  file(WRITE ${WORK}/machine.rc
       "romimage: file=\"${ROMS}/${prog}.bin\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
       "port_e9_hack: enabled=1\nlog: log.txt\n")
endfunction()
# SeaBIOS and its VGA BIOS, the firmware of the machines that boot from a disk.
set(firmware "romimage: file=${IMAGES}/firmware/bios.bin\nvgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n")
# A macro, so that without the firmware the case ends there as skipped.
macro(boot_machine)
  if(NOT EXISTS ${IMAGES}/firmware/bios.bin)
    message("SKIP: no SeaBIOS in ${IMAGES}/firmware")
    return()
  endif()
  file(COPY_FILE ${ROMS}/bootsec.bin ${WORK}/floppy.img)
  execute_process(COMMAND truncate -s 1474560 ${WORK}/floppy.img RESULT_VARIABLE r)
  if(NOT r EQUAL 0)
    fail("cannot make the floppy image")
  endif()
  file(WRITE ${WORK}/machine.rc "${firmware}megs: 32\ndisplay_library: nogui\nport_e9_hack: enabled=1\n"
       "log: log.txt\nfloppya: 1_44=floppy.img, status=inserted\nboot: floppy\n")
endmacro()

# The instruction lines of a run (the "(0) [0x...] ..." lines of the stop reports, or the
# "(0).[t] [0x...] ..." lines of the trace), without their CPU and tick prefix.
function(instruction_lines var)
  # The ';' before the bytes would split the list.
  string(REPLACE ";" "|" out "${out}")
  string(REGEX MATCHALL "\\(0\\)(\\.\\[[0-9]+\\])? \\[0x[0-9a-f]+\\] [^\n]*" lines "${out}")
  list(TRANSFORM lines REPLACE "^\\(0\\)(\\.\\[[0-9]+\\])? " "")
  set(${var} "${lines}" PARENT_SCOPE)
endfunction()

# 'lb 0x7c00' and 'c' bring the boot sector to its first instruction.
set(to_boot_sector "lb 0x7c00\nc\nd 1\n")

if(CASE STREQUAL "watch_hits")
  # A read watchpoint of 4 bytes at 0x1000 is hit by a 2-byte read at 0x1003 and by a
  # 4-byte read at 0xffe, not by a read at 0x1004; a write watchpoint on 0x1002 by the
  # read-modify-write of that byte, not by the store to 0x1000-0x1001. Each stop names
  # the access's address (the read at 0xffe crosses into the next page, and its part there
  # is the access that hit) and shows the instruction after the one that made it.
  rom_machine(watchme)
  run("watch r 0x1000 4\nwatch w 0x1002 1\nc\nc\nc\nc\n")
  expect_code(0)
  expect_in_order("start\n(0) Caught read watch point at 0x000000001003\n" "mov eax, dword ptr ds:0xffe ;"
                  "(0) Caught read watch point at 0x000000001000\n" "mov word ptr ds:0x1000, 0x1234"
                  "(0) Caught write watch point at 0x000000001002\n" "mov bx, word ptr ds:0x2000"
                  "done\n")
  expect_absent("at 0x000000001004")
  # With 'watch continue' each hit is reported and the run goes on to the end.
  run("watch r 0x1000 4\nwatch continue\nc\n")
  expect_code(0)
  expect_in_order("(0) Caught read watch point at 0x000000001003\n" "(0) Caught read watch point at 0x000000001000\n"
                  "done\n")
  expect_absent("<kelvo:4>")
elseif(CASE STREQUAL "watch_long_mode")
  # 64-bit code's loads and stores take an inline fast path, which a watched page must
  # leave: a qword store and load of the 64-bit moves, a dword store of the handlers that
  # all modes share, XLAT through an alias above 4 GB (physical 0x220002 at linear
  # 0x100020002), and a store to a page whose TLB entry had its host pointer when the
  # watchpoint came.
  rom_machine(long)
  run("watch w 0x20000 8\nwatch r 0x20004 1\nwatch w 0x220000 4\nwatch r 0x220002 1\nc\nc\nc\nc\nc\n")
  expect_code(0)
  expect_in_order("dil 0000000000000011\n(0) Caught write watch point at 0x000000020000\nNext at t="
                  "mov r9, qword ptr ds:0x0000000000020000" "(0) Caught read watch point at 0x000000020000\n"
                  "48 mov 0123456789abcdef\n" "(0) Caught write watch point at 0x000000220000\nNext at t="
                  "mov rbx, 0x0000000100020000" "(0) Caught read watch point at 0x000000220002\n"
                  "xlat 00000000ffffff30\n")
  run("watch w 0x220000 4\nc\nwatch w 0x20080 8\nc\nc\n")
  expect_code(0)
  expect_in_order("(0) Caught write watch point at 0x000000220000\n" "write watchpoint at 0x000000020080 len=8 inserted\n"
                  "(0) Caught write watch point at 0x000000020080\nNext at t=" "lea rsi, " "#SS err=")
elseif(CASE STREQUAL "watch_linked_call")
  # A 32-bit CALL by displacement that has run often ends its trace by its link to the
  # routine's trace; a watchpoint on the stack slot it writes still stops the run right
  # after the CALL, on the routine's first instruction, not after the routine.
  rom_machine(linkme)
  file(APPEND ${WORK}/machine.rc "magic_break: enabled=1\n")
  run("c\nwatch w 0x6ffa 4\nc\nunwatch\nc\n")
  expect_code(0)
  expect_in_order("start\n..........(0) Magic breakpoint\n" "(0) Caught write watch point at 0x000000006ffa\nNext at t="
                  "(unk. ctxt): mov al, 0x2e" "..........done\n")
elseif(CASE STREQUAL "magic_break")
  # With magic breakpoints enabled, XCHG BX,BX stops the run after it.
  rom_machine(watchme)
  file(APPEND ${WORK}/machine.rc "magic_break: enabled=1\n")
  run("c\nc\n")
  expect_code(0)
  expect_in_order("start\n(0) Magic breakpoint\nNext at t=" "f000:" "(unk. ctxt): mov si, " "done\n")
elseif(CASE STREQUAL "watch_page_table")
  # A write watchpoint on a page-table entry of the CPU tests' protected-mode program stops
  # after each instruction that writes it: the two stores that build it, then the page
  # walks that set its accessed bit (a read through it) and its dirty bit (a write).
  file(WRITE ${WORK}/machine.rc
       "romimage: file=\"${PMROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
       "port_e9_hack: enabled=1\nlog: log.txt\n")
  run("watch w 0x11c08 4\nc\nc\nc\nc\n")
  expect_code(0)
  expect_in_order("(0) Caught write watch point at 0x000000011c08\nNext at t=" "): add eax, 0x00001000 "
                  "(0) Caught write watch point at 0x000000011c08\nNext at t="
                  "): mov dword ptr ds:0x11c10, 0x00000000 " "paging on\n"
                  "(0) Caught write watch point at 0x000000011c08\nNext at t=" "): mov esi, 0x000f071b "
                  "pte after read, write: 00302027(0) Caught write watch point at 0x000000011c08\nNext at t="
                  "): mov al, 0x20 ")
elseif(CASE STREQUAL "boot_sector_stop")
  # SeaBIOS loads the boot sector; a linear breakpoint at 0x7c00 stops on its first
  # instruction with the stop report.
  boot_machine()
  run("lb 0x7c00\nc\nblist\nc\n")
  expect_code(0)
  expect_in_order("(0) Breakpoint 1, 0x0000000000007c00 in ?? ()\nNext at t="
                  "(0) [0x000000007c00] 0000:7c00 (unk. ctxt): cli                       ; fa\n"
                  "  1 lbreakpoint    keep y   0x0000000000007c00\n" "hi\n")
elseif(CASE STREQUAL "step_over_call")
  # 'n' on the CALL runs the routine (its "hi" appears) and stops on the instruction after
  # the call, through a temporary breakpoint that 'blist' no longer shows; 'n' on a JMP or
  # on other instructions is a single step.
  boot_machine()
  run("${to_boot_sector}s 5\nn\nblist\nn\nn\n")
  expect_code(0)
  expect_in_order("0000:7c0a (unk. ctxt): call .+40 (0x00007c35)"
                  "hi\nNext at t=" "(0) [0x000000007c0d] 0000:7c0d (unk. ctxt): mov cx, 0x0003"
                  "Num Type           Disp Enb Address\n<kelvo:"
                  "(0) [0x000000007c10] 0000:7c10 (unk. ctxt): inc ax"
                  "(0) [0x000000007c11] 0000:7c11 (unk. ctxt): loop .-3")
  expect_absent("lbreakpoint    keep y   0x0000000000007c0d")
  # 'n' on a LOOP runs the whole loop; on a conditional jump it is a single step, which
  # here goes back; with the linear table full it says so and does not run.
  set(input "lb 0x7c11\nc\nd 1\nn\nlb 0x7c31\nc\nd 2\nn\n")
  foreach(k RANGE 1 16)
    string(APPEND input "lb ${k}\n")
  endforeach()
  run("${input}n\n")
  expect_code(0)
  expect_in_order("(0) [0x000000007c11] 0000:7c11 (unk. ctxt): loop .-3"
                  "<kelvo:4> Next at t=" "(0) [0x000000007c13] 0000:7c13 (unk. ctxt): mov word ptr ds:0x600, 0x1234"
                  "(0) [0x000000007c31] 0000:7c31 (unk. ctxt): jnz .-6"
                  "<kelvo:8> Next at t=" "(0) [0x000000007c2d] 0000:7c2d (unk. ctxt): lodsb"
                  "<kelvo:25> Error: no more linear breakpoint slots left.\nError: see KV_DBG_MAX_LIN_BPOINTS.\n"
                  "kv_dbg_step_over_command:: Failed to set lbreakpoint !\n<kelvo:26> ")
elseif(CASE STREQUAL "trace_agrees_with_steps")
  # 's 10' with the trace on lists the ten instructions that ran, each before it ran;
  # ten single steps show the same instructions, each after the one before it.
  boot_machine()
  run("${to_boot_sector}trace on\ns 10\ntrace off\n")
  expect_code(0)
  expect_in_order("Tracing enabled for CPU0\n" "Tracing disabled for CPU0\n")
  string(FIND "${out}" "Tracing enabled for CPU0\n" from)
  string(SUBSTRING "${out}" ${from} -1 out)
  # Ten traced lines, then the stop report's.
  instruction_lines(traced)
  list(LENGTH traced n)
  if(NOT n EQUAL 11)
    fail("${n} instruction lines, expected ten traced and the stop's")
  endif()
  list(SUBLIST traced 0 10 traced)
  run("${to_boot_sector}s\ns\ns\ns\ns\ns\ns\ns\ns\ns\n")
  expect_code(0)
  instruction_lines(stepped)
  # After the reset's line, the stop at 0x7c00 and nine steps (the tenth shows where the
  # tenth step left).
  list(SUBLIST stepped 1 10 first_ten)
  if(NOT traced STREQUAL first_ten)
    string(REPLACE ";" "\n" a "${traced}")
    string(REPLACE ";" "\n" b "${first_ten}")
    fail("the trace and the single steps differ:\n--- trace:\n${a}\n--- steps:\n${b}")
  endif()
elseif(CASE STREQUAL "trace_switches")
  # The three trace switches say what they did; the memory trace shows the boot sector's
  # store of 0x1234 at 0x600 and the stack write of its CALL.
  boot_machine()
  run("${to_boot_sector}trace-reg on\ntrace-reg off\ntrace-mem on\ns 5\ns\ns 15\ntrace-mem off\ns\n")
  expect_code(0)
  expect_in_order("Register-Tracing enabled for CPU0\n" "Register-Tracing disabled for CPU0\n"
                  "Memory-Tracing enabled for CPU0\n"
                  "[CPU0 WR]: LIN 0x0000000000007bfe PHY 0x000000007bfe (len=2, pl=0): 0x7C0D\n"
                  "[CPU0 RD]: LIN 0x0000000000007bfe PHY 0x000000007bfe (len=2, pl=0): 0x7C0D\n"
                  "[CPU0 WR]: LIN 0x0000000000000600 PHY 0x000000000600 (len=2, pl=0): 0x1234\n"
                  "Memory-Tracing disabled for CPU0\n")
elseif(CASE STREQUAL "show_mask")
  # 'show' toggles its report bits and prints the mask; unknown words are named.
  rom_machine(breakme)
  string(CONCAT input "show\nshow softint\nshow int\nshow int\nshow call\nshow mode\nshow iret\nshow extint\n"
         "show\nshow off\nshow foo\nshow dbg-all\nshow dbg-none\n")
  run("${input}")
  expect_code(0)
  expect_in_order("show mask is: 0\n" "show software interrupts: ON\nshow mask is: softint\n"
                  "show interrupts tracing (extint/softint/iret): OFF\nshow mask is: 0\n"
                  "show interrupts tracing (extint/softint/iret): ON\nshow mask is: softint extint iret\n"
                  "show calls/returns: ON\nshow mask is: call softint extint iret\n"
                  "show mode switch: ON\nshow mask is: call softint extint iret mode\n"
                  "show iret: OFF\nshow mask is: call softint extint mode\n"
                  "show external interrupts: OFF\nshow mask is: call softint mode\n"
                  "show mask is: call softint mode\n" "Disable all show flags\nshow mask is: 0\n"
                  "Unrecognized arg: foo (only 'mode', 'int', 'softint', 'extint', 'iret', 'call', 'off', "
                  "'dbg-all' and 'dbg-none' are valid)\n<kelvo:12> "
                  "Turned ON all kv_dbg flags\n<kelvo:13> Turned OFF all kv_dbg flags\n<kelvo:14> ")
  # The calls of the breakme program are reported with their target.
  run("show call\nc\n")
  expect_code(0)
  expect_in_order("show calls/returns: ON\n" ": call f000:0800 (0x000f0800) (phy: 0x0000000f0800) unk. ctxt\n."
                  ": call f000:0800")
elseif(CASE STREQUAL "halt_and_exception_notes")
  # With the trace on, the #UD of the boot sector is reported as an exception and an
  # interrupt, and its HLT as a halt; the timer then wakes it and it powers off.
  boot_machine()
  run("lb 0x7c23\nc\nd 1\ntrace on\ns 6\ntrace off\nc\n")
  expect_code(0)
  expect_in_order("(0) Breakpoint 1, 0x0000000000007c23 in ?? ()\n"
                  "CPU 0: Exception 0x06 - (#UD) undefined opcode occured (error_code=0x0000)\n"
                  "CPU 0: Interrupt 0x06 occured (error_code=0x0000)\n" "CPU 0: HALTED\n")
elseif(CASE STREQUAL "reports_and_time")
  # 'ptime' is the tick count; 'where' wants protected mode; steps of a named CPU and of
  # all CPUs; 'q' ends the session with status 0 before the rest of the input.
  rom_machine(breakme)
  run("ptime\ns 3\nptime\nwhere\ns all 2\nptime\ns 0 1\nptime\ns 1 1\nq\ncalc 5\n")
  expect_code(0)
  expect_in_order("ptime: 0\n" "Next at t=3\n" "ptime: 3\n" "'where' only supported in protected mode\n"
                  "Next at t=5\n" "ptime: 5\n" "Next at t=6\n" "ptime: 6\n" "Error: stepN: unknown cpu=1\n")
  expect_absent("0x5 5")
elseif(CASE STREQUAL "two_cpus")
  # Two CPUs (the SMP start-up program of the CPU tests): 's all' steps both, one turn an
  # instruction each and one tick a turn, while the second waits for its start-up IPI; a
  # named CPU steps alone and moves no clock; 'c' runs turns of five instructions and a
  # time breakpoint stops it at the turn where the clock reaches it.
  file(WRITE ${WORK}/machine.rc
       "romimage: file=\"${SMPROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
       "port_e9_hack: enabled=1\nlog: log.txt\ncpu: count=2\n")
  run("s all 3\ns 1 2\ns 0 1\nsb 100\nc\nsb 5\nc\ns 2 1\n")
  expect_code(0)
  expect_in_order("<kelvo:1> Next at t=3\n(0) [0x0000000f007e] f000:007e (unk. ctxt): mov ds, ax"
                  "(1) [0x0000fffffff0] f000:fff0" "<kelvo:2> Next at t=3\n" "<kelvo:3> Next at t=3\n"
                  "(0) [0x0000000f0080] f000:0080" "(0) Caught time breakpoint\nNext at t=103\n"
                  "(0) Caught time breakpoint\nNext at t=108\n" "Error: stepN: unknown cpu=2\n")
elseif(CASE STREQUAL "cpu_hooks")
  # The CPU's own physical accesses meet the watchpoints and the memory trace: the SMI
  # writes every 4-byte slot of the state-save area (the stop comes before the handler's
  # first instruction) and RSM reads them back; a VMX guest's first access reads the EPT
  # entries on its walk. 'show call' reports the far CALL through a call gate and the far
  # CALL in 64-bit mode, the only calls the program makes.
  rom_machine(hooks)
  run("trace-mem on\nwatch w 0x3ffe0 4\nwatch r 0x3ffe0 4\nc\nc\ntrace-mem off\nc\n")
  expect_code(0)
  expect_in_order("[CPU0 WR]: PHY 0x00000003ffe0 (len=4): 0x55667788\t; SMRAM\n"
                  "(0) Caught write watch point at 0x00000003ffe0\nNext at t="
                  "(0) [0x000000038000] 3000:8000 (unk. ctxt): rsm "
                  "[CPU0 RD]: PHY 0x00000003ffe0 (len=4): 0x55667788\t; SMRAM\n"
                  "(0) Caught read watch point at 0x00000003ffe0\nNext at t=" "(unk. ctxt): xor ax, ax " "done\n")
  # The ';' before the kind would split the list.
  string(REPLACE ";" "|" text "${out}")
  foreach(dir WR RD)
    string(REGEX MATCHALL "\\[CPU0 ${dir}\\]: PHY 0x00000003f[0-9a-f]+ \\(len=4\\): 0x[0-9A-F]+\t\\| SMRAM\n" slots
           "${text}")
    list(LENGTH slots n)
    if(NOT n EQUAL 128)
      fail("${n} ${dir} slot reports of the state-save area, expected 128")
    endif()
  endforeach()
  run("show call\nc\n")
  expect_code(0)
  expect_in_order("show calls/returns: ON\n"
                  ": call 0008:000f0800 (0x000f0800) (phy: 0x0000000f0800) unk. ctxt\n"
                  ": call 0x0030:00000000000f0900 (0x00000000000f0900) (phy: 0x0000000f0900) unk. ctxt\n" "done\n")
  string(REGEX MATCHALL ": call " calls "${out}")
  list(LENGTH calls n)
  if(NOT n EQUAL 2)
    fail("${n} calls reported, expected the two far CALLs")
  endif()
  file(WRITE ${WORK}/machine.rc
       "romimage: file=\"${ROMS}/eptguest.bin\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
       "port_e9_hack: enabled=1\nlog: log.txt\ncpu: model=corei7_sandy_bridge_2600k\n")
  run("watch r 0x2c000 8\nc\nc\n")
  expect_code(0)
  expect_in_order("(0) Caught read watch point at 0x00000002c000\nNext at t=" "(unk. ctxt): hlt "
                  "PASS: the guest's HLT exits\nPASS: the guest's store went through EPT\n")
elseif(CASE STREQUAL "linux_symbols")
  include(${SRC}/linux_symbols.cmake)
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
