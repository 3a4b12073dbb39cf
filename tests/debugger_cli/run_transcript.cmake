# One debugger transcript: kelvodbg with the breakme ROM as its machine, its commands from
# a here-document (standard input) and from -rc files, checked on what it prints and how
# it ends.
#   cmake -DKELVODBG=path -DKELVO=path -DROM=file -DCASE=name -DWORK=folder -DIMAGES=folder
#         -DSRC=folder -P run_transcript.cmake
cmake_policy(SET CMP0054 NEW)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/machine.rc
     "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
     "port_e9_hack: enabled=1\nlog: log.txt\n")

include(${SRC}/transcript_lib.cmake)

if(CASE STREQUAL "first_prompt_and_repeat")
  # The prompt counts console lines, empty ones too; an empty line or one of blanks runs
  # the last command again; the end of input quits with status 0.
  run("calc 6*7\n\n   \ncalc 1\n")
  expect_code(0)
  expect_in_order("Next at t=0\n" "<kelvo:1> 0x2a 42\n<kelvo:2> 0x2a 42\n<kelvo:3> 0x2a 42\n<kelvo:4> 0x1 1\n<kelvo:5> ")
  # An empty line as the very first input does nothing; steps repeat like any command.
  run("\ns\n\n")
  expect_code(0)
  expect_in_order("<kelvo:1> <kelvo:2> Next at t=1\n" "<kelvo:3> Next at t=2\n" "<kelvo:4> ")
elseif(CASE STREQUAL "rc_error_exits")
  # A syntax error in a command file ends the program with status 1 and runs nothing of
  # the failing command or of what follows it.
  file(WRITE ${WORK}/cmds.rc "calc 1\ncalc 1 )\ncalc 2\n")
  run("calc 3\n" -rc cmds.rc)
  expect_code(1)
  expect_in_order("0x1 1\n" "cmds.rc:2: syntax error at ')'\ncmds.rc: ERROR in source file causes exit\n")
  expect_absent("0x2 2")
  expect_absent("0x3 3")
  # At the console the same error is reported and the loop goes on.
  run("calc 1 )\ncalc 2\n")
  expect_code(0)
  expect_in_order(":1: syntax error at ')'\n<kelvo:2> 0x2 2\n")
elseif(CASE STREQUAL "source_nesting")
  # Nine files can be open at once; the tenth nested 'source' fails and, inside a file,
  # ends the program with status 1.
  foreach(k RANGE 1 10)
    math(EXPR next "${k} + 1")
    file(WRITE ${WORK}/n${k}.txt "calc ${k}\nsource n${next}.txt\n")
  endforeach()
  run("source n1.txt\n")
  expect_code(1)
  expect_in_order("0x1 1\n" "0x9 9\nn9.txt: source files nested too deeply\nn9.txt: ERROR in source file causes exit.\n")
  expect_absent("0xa 10")
  # The end of a file goes back to the file that sourced it, then to the console.
  file(WRITE ${WORK}/a.txt "calc 1\nsource b.txt\ncalc 3\n")
  file(WRITE ${WORK}/b.txt "calc 2\n")
  run("source a.txt\ncalc 4\n")
  expect_code(0)
  expect_in_order("<kelvo:1> 0x1 1\n0x2 2\n0x3 3\n<kelvo:2> 0x4 4\n<kelvo:3> ")
elseif(CASE STREQUAL "source_missing")
  run("source nothere.txt\nsource\t \ncalc 3\n")
  expect_code(0)
  expect_in_order("kelvodbg: can not open file 'nothere.txt' for reading.\n<kelvo:2> "
                  "kelvodbg: no filename given to 'source' command.\n<kelvo:3> 0x3 3\n")
  file(WRITE ${WORK}/cmds.rc "source nothere.txt\ncalc 5\n")
  run("" -rc cmds.rc)
  expect_code(1)
  expect_in_order("cmds.rc: can not open file 'nothere.txt' for reading.\ncmds.rc: ERROR in source file causes exit.\n")
  expect_absent("0x5 5")
elseif(CASE STREQUAL "interrupt_at_prompt")
  # Ctrl-C while the console waits ends the read with an empty line, which repeats the
  # last command.
  execute_process(COMMAND python3 ${SRC}/interrupt_at_prompt.py ${KELVODBG} ${SPINROM} WORKING_DIRECTORY ${WORK}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 90)
  expect_code(0)
elseif(CASE STREQUAL "calc_table")
  # Operators, precedence, the ':' operator that takes all on its right (real mode:
  # selector * 16 + offset), numbers in three bases and the registers of the reset state.
  set(table
      "1+2*3=0x7 7" "(1+2)*3=0x9 9" "1:2+3=0x15 21" "2*1:1=0x22 34" "0-1=0xffffffffffffffff -1" "5/0=0x0 0"
      "7/2=0x3 3" "1<<4|1=0x11 17" "0x100>>4=0x10 16" "1<<65=0x2 2" "!0=0x1 1" "!5=0x0 0" "-1+2=0x1 1"
      "0x10&0x18^1=0x11 17" "010=0x8 8" "08=0x8 8" "99999999999999999999999=0xffffffffffffffff -1"
      "ip=0xfff0 65520" "eip=0xfff0 65520" "rip=0xfff0 65520" "cs=0xf000 61440" "cs:ip=0xffff0 1048560"
      "@0xffff3=0xfffff000 4294963200" "*0xffff3=0xfffff000 4294963200" "@0xfffff=0xff 255"
      "\"nosuch\"=0x0 0")
  # After the reset vector's jump and the program's first four instructions (cli, xor ax,
  # mov ss, mov sp) the stack pointer is set.
  set(after_steps "sp=0x7000 28672" "esp>>8=0x70 112" "esp+ax+ah+spl=0x7000 28672" "ss:sp=0x7000 28672"
      "-(sp - 1)=0xffffffffffff9001 -28671"
      # Outside 64-bit mode the 64-bit registers do not read (the message, then 0).
      "rsp=0x0 0")
  set(input "")
  set(want "")
  foreach(row ${table} STEP ${after_steps})
    if(row STREQUAL "STEP")
      string(APPEND input "s 5\n")
      continue()
    endif()
    string(FIND "${row}" "=" eq REVERSE)
    string(SUBSTRING "${row}" 0 ${eq} expr)
    math(EXPR eq "${eq} + 1")
    string(SUBSTRING "${row}" ${eq} -1 value)
    string(APPEND input "calc ${expr}\n")
    list(APPEND want "${value}\n")
  endforeach()
  run("${input}")
  expect_code(0)
  expect_in_order(${want})
elseif(CASE STREQUAL "linear_breakpoint_limit")
  # The 17th linear breakpoint is refused and takes no number.
  set(input "")
  foreach(k RANGE 1 17)
    math(EXPR a "0x1000 + ${k}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND input "lb ${a}\n")
  endforeach()
  string(APPEND input "d 1\nlb 0x2000\nblist\n")
  run("${input}")
  expect_code(0)
  expect_in_order("<kelvo:17> Error: no more linear breakpoint slots left.\nError: see KV_DBG_MAX_LIN_BPOINTS.\n"
                  "Num Type           Disp Enb Address\n  2 lbreakpoint    keep y   0x0000000000001002\n"
                  " 16 lbreakpoint    keep y   0x0000000000001010\n 17 lbreakpoint    keep y   0x0000000000002000\n")
elseif(CASE STREQUAL "breakpoint_hits")
  # Virtual, linear and physical breakpoints on `tick` (0xF000:0x0800), each hit reported
  # in its own words before the instruction runs, with the instruction and its bytes.
  run("vb 0xf000:0x800\nc\nd 1\nlb 0xf0800\nc\nd 2\npb 0xf0800\nc\nblist\nd 3\nc\n")
  expect_code(0)
  expect_in_order("start\n(0) Breakpoint 1, in f000:0800 (0x000f0800)\nNext at t="
                  "(0) [0x0000000f0800] f000:0800 (unk. ctxt): mov al, 0x2e              ; b02e\n"
                  ".(0) Breakpoint 2, 0x00000000000f0800 in ?? ()\n"
                  ".(0) Breakpoint 3, 0x00000000000f0800 in ?? ()\n"
                  "  3 pbreakpoint    keep y   0x0000000f0800\n" ".done\n")
elseif(CASE STREQUAL "delete_and_disable")
  # 'd' finds a physical breakpoint by its number; a disabled breakpoint no longer stops.
  run("vb 0xf000:0x800\nlb 0xf0800\npb 0xf0800\nd 3\nd 99\nbpd 1\nbpd 2\nblist\nc\n")
  expect_code(0)
  expect_in_order("<kelvo:5> Error: breakpoint 99 not found.\n"
                  "  1 vbreakpoint    keep n   0xf000:0000000000000800\n  2 lbreakpoint    keep n   0x00000000000f0800\n"
                  "<kelvo:9> start\n...done\n")
  expect_absent("pbreakpoint")
  expect_absent("Breakpoint 1,")
elseif(CASE STREQUAL "watchpoints")
  # Overlapping watchpoints of both kinds, their listing with the memory they watch,
  # removal by address and the limits.
  set(input "watch r 0xffff3 4\nwatch write 0xffff4 2\nwatch r 0xffff4\nwatch w 0x1000 0\nwatch\nunwatch 0xffff4\nwatch\n")
  foreach(k RANGE 1 16)
    string(APPEND input "watch read ${k}\n")
  endforeach()
  string(APPEND input "watch continue\nwatch stop\nunwatch\nwatch\n")
  run("${input}")
  expect_code(0)
  expect_in_order("read watchpoint at 0x0000000ffff3 len=4 inserted\n"
                  "write watchpoint at 0x0000000ffff4 len=2 inserted\n"
                  "read watchpoint at 0x0000000ffff4 len=1 inserted\n"
                  "Error: a watchpoint needs a length of at least 1\n"
                  "rd 0x0000000ffff3 len=4\t\t(f000)\nrd 0x0000000ffff4 len=1\t\t(fff0)\nwr 0x0000000ffff4 len=2\t\t(fff0)\n"
                  "read watchpoint at 0x0000000ffff4 removed\nwrite watchpoint at 0x0000000ffff4 removed\n"
                  "<kelvo:7> rd 0x0000000ffff3 len=4\t\t(f000)\n<kelvo:8> "
                  "Too many read watchpoints (16)\n"
                  "Will not stop on watch points (they will still be logged)\n" "Will stop on watch points\n"
                  "All watchpoints removed\n<kelvo:27> <kelvo:28> ")
elseif(CASE STREQUAL "time_breakpoints")
  run("sb 0\nsba 0\nsb 40\nsb 20\nsba 30\nsb 30\nsb 50\nsb 60\nsb 70\nc\nc\n")
  expect_code(0)
  expect_in_order("Request for time break point in the past. I can't let you do that.\n"
                  "Request for time break point in the past. I can't let you do that.\n"
                  "Time breakpoint inserted. Delta = 40\n" "Time breakpoint inserted. Delta = 20\n"
                  "Time breakpoint inserted. Delta = 30\n" "Time breakpoint not inserted (duplicate)\n"
                  "Time breakpoint inserted. Delta = 50\n" "Time breakpoint inserted. Delta = 60\n"
                  "Too many time break points\n" "(0) Caught time breakpoint\nNext at t=20\n"
                  "(0) Caught time breakpoint\nNext at t=30\n")
elseif(CASE STREQUAL "help_and_errors")
  run("help\nhelp info\nhelp eflags\ninfo eflags\nvbreak\nlbreak\npbreak\nshow vga\nSTEP\n# note\ninstrument stop\ns 1; calc 2\nmodebp\nmodebp\n")
  expect_code(0)
  expect_in_order("h|help - show list of debugger commands\n" "    show \"param\", restore\n"
                  "info break - show information about current breakpoint status\n"
                  "info device [string] [string] - show state of device with options\n<kelvo:3> "
                  ":3: syntax error at 'eflags'\n" ":4: syntax error at 'eflags'\n"
                  "Error: vbreak of this kind not implemented yet.\n" "Error: lbreak of this kind not implemented yet.\n"
                  "Error: pbreak of this kind not implemented yet.\n" ":8: syntax error at 'vga'\n"
                  ":9: syntax error at 'STEP'\n<kelvo:10> <kelvo:11> Error: instrumentation not enabled.\n"
                  "<kelvo:12> Next at t=1\n" "0x2 2\n" "mode switch break enabled\n" "mode switch break disabled\n")
elseif(CASE STREQUAL "symbols_from_nm")
  # Symbols of a real program from nm -n, by address and by name; the loader's errors.
  execute_process(COMMAND nm -n --defined-only ${KELVODBG} OUTPUT_VARIABLE nm_out RESULT_VARIABLE r)
  string(REGEX MATCH "([0-9a-f]+) T _Z12kv_dbg_startv\n" m "${nm_out}")
  if(NOT m)
    fail("nm does not list kv_dbg_start (${r})")
  endif()
  # The debugger's symbols are 32-bit: the address's low half, as calc, slist and blist print it.
  math(EXPR low "0x${CMAKE_MATCH_1} & 0xffffffff" OUTPUT_FORMAT HEXADECIMAL)
  string(TOLOWER "${low}" low)
  string(SUBSTRING "${low}" 2 -1 addr)
  string(LENGTH "${addr}" n)
  math(EXPR pad "8 - ${n}")
  string(REPEAT "0" ${pad} zeros)
  # The loader takes "address name" lines.
  string(REGEX REPLACE "([0-9a-f]+) [A-Za-z] ([^\n]+)" "\\1 \\2" syms "${nm_out}")
  file(WRITE ${WORK}/prog.sym "${syms}")
  file(WRITE ${WORK}/bad1.sym "1000 a\n1000main\n")
  file(WRITE ${WORK}/bad2.sym "1000\n")
  file(WRITE ${WORK}/spaces.sym "0x1000 main loop\n0x2000 b\n")
  string(CONCAT input "lb \"_Z12kv_dbg_startv\"\nldsym global \"missing.sym\"\nslist\nldsym global \"prog.sym\"\n"
         "slist \"_Z12kv_dbg_startv\"\ncalc \"_Z12kv_dbg_startv\"\nlb \"_Z12kv_dbg_startv\"\nlb \"no_such_symbol\"\n"
         "blist\nldsym global \"bad1.sym\"\nldsym global \"bad2.sym\"\nldsym global \"spaces.sym\" 0x10\n"
         "slist \"main l\"\n")
  run("${input}")
  expect_code(0)
  expect_in_order("Global context not available\n" "Could not open symbol file 'missing.sym'\n" "Symbols not loaded\n"
                  "${zeros}${addr}: _Z12kv_dbg_startv\n" "0x${addr} " "Symbol not found\n"
                  "  1 lbreakpoint    keep y   0x00000000${zeros}${addr}\n"
                  "bad1.sym:2: syntax error near 'main'\n" "bad2.sym:1: missing symbol name\n"
                  "00001010: main loop\n")
elseif(CASE STREQUAL "symbols_from_system_map")
  # The System.map of the Debian kernel that the guest images are built from.
  file(GLOB debs ${IMAGES}/.cache/debs/linux-image-*.deb)
  if(NOT debs)
    message(STATUS "SKIP: no cached kernel package under ${IMAGES}/.cache/debs")
    return()
  endif()
  list(GET debs 0 deb)
  execute_process(COMMAND sh -c "dpkg-deb --fsys-tarfile '${deb}' | tar -xO --wildcards './boot/System.map-*'"
                  OUTPUT_VARIABLE map RESULT_VARIABLE r)
  string(REGEX MATCH "([0-9a-f]+) T start_kernel\n" m "${map}")
  if(NOT m)
    # Debian's image package may hold only a placeholder (the real map is in its -dbg
    # package); the placeholder's one line still loads.
    file(WRITE ${WORK}/System.map "${map}")
    run("ldsym global \"System.map\"\nslist\n")
    expect_code(0)
    expect_in_order("ffffffff: B The real System.map")
    message(STATUS "SKIP: the System.map of ${deb} names no kernel symbols")
    return()
  endif()
  set(addr ${CMAKE_MATCH_1})
  string(REGEX REPLACE "([0-9a-f]+) [A-Za-z] ([^\n]+)" "\\1 \\2" syms "${map}")
  file(WRITE ${WORK}/System.map "${syms}")
  run("ldsym global \"System.map\"\nlb \"start_kernel\"\nblist\nslist \"start_kernel\"\n")
  expect_code(0)
  expect_in_order("  1 lbreakpoint    keep y   0x00000000${addr}\n" "${addr}: start_kernel\n")
elseif(CASE STREQUAL "dbglog_copy")
  # The debugger log holds the prompts, the lines read and the output.
  run("calc 5\nfoo\n" -dbglog dbg.txt)
  expect_code(0)
  file(READ ${WORK}/dbg.txt log)
  string(FIND "${log}" "<kelvo:1> calc 5\n0x5 5\n<kelvo:2> foo\n:2: syntax error at 'foo'\n<kelvo:3> " at)
  if(at EQUAL -1)
    fail("the debugger log is not a copy of the session:\n${log}")
  endif()
elseif(CASE STREQUAL "plain_build_refuses")
  # kelvo has no debugger: its options are unknown and its directives say so.
  set(PROG ${KELVO})
  run("" -rc cmds.rc)
  if(NOT err MATCHES "the option '-rc' belongs to kelvodbg, the build with the debugger")
    fail("kelvo took -rc")
  endif()
  file(APPEND ${WORK}/machine.rc "magic_break: enabled=1\n")
  run("")
  # The machine's log is its file: the line is there, not on the terminal.
  file(READ ${WORK}/log.txt log)
  if(NOT log MATCHES "Kelvo is not compiled with internal debugger support")
    fail("kelvo took magic_break")
  endif()
elseif(CASE STREQUAL "mode_switch_break")
  # The CPU stops when its operating mode changes while the break is on (the protected-mode
  # guest of the CPU tests enters protected mode from the reset state).
  file(WRITE ${WORK}/machine.rc
       "romimage: file=\"${PMROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
       "port_e9_hack: enabled=1\nlog: log.txt\n")
  run("info linux\nmodebp\nc\nmodebp\ninfo linux\n")
  expect_code(0)
  expect_in_order("mode switch break enabled\n" "(0) Caught mode switch breakpoint switching to 'protected mode'\n"
                  "mode switch break disabled\n")
  # 'info linux' tells the mode on standard error: real mode first, then protected mode
  # with the guest's code selector 0x08, which is neither Linux's kernel nor its user one.
  set(out "${err}")
  expect_in_order("Processor mode: real-address mode, maybe during boot sequence\n"
                  "Processor mode: ??? protected=1 but unrecognized CS\n")
elseif(CASE STREQUAL "parser_table")
  # Lines of the command language and the first thing each one makes the debugger print:
  # which command it reached with which arguments, or where the syntax error is (<SEMI>
  # stands for the ';' that separates commands, a list separator here).
  set(rows
      "vbreak 0x10/0 : 5|<kelvo:1> <kelvo:2> "
      "blist|  1 vbreakpoint    keep y   0x0000:0000000000000005\n"
      "info b|Num Type"  "info pb|Num Type"  "info break|Num Type"
      "pbreak *0x100|<kelvo:6> <kelvo:7> "
      "b|Error: pbreak of this kind not implemented yet.\n"
      "s 2<SEMI> calc 9|Next at t=2\n"  "|0x9 9\n"
      "step all 1|Next at t=3\n"  "s 0 1|Next at t=4\n"
      "s 5 1|Error: stepN: unknown cpu=5\n"  "s 0|Error: stepN: count=0\n"
      "x /10xb 0x100|[kelvo]:\n0x0000000000000100 <bogus+       0>:\t0x00"
      "xp 0x100|[kelvo]:\n0x0000000000000100 <bogus+       0>:\t0x00\n"
      "take irq|Error: Take 'irq' not understood.\n"
      "u /5 0x100 0x200|00000100: (                    ): add byte ptr ds:[bx+si], al "
      "u switch-mode<SEMI> u 0x100|00000100: (                    ): addb %al, %ds:(%bx,%si,1) "
      "set $cpu = 1|invalid cpu id number 1\n"
      "set eax = 1+2<SEMI> calc eax|0x3 3\n"
      "set eflags = 1|:20: syntax error at 'eflags'\n"
      "lb 1 +|:21: syntax error at '\n'\n"
      "c 5|:22: syntax error at '5'\n"
      "calc 1 calc 2|:23: syntax error at 'calc'\n"
      "delete|:24: syntax error at '\n'\n"
      "calc 3<SEMI> calc 1 )|0x3 3\n:25: syntax error at ')'\n"
      "calc (1|:26: syntax error at '\n'\n"
      "watch write 0x10 2*2|write watchpoint at 0x000000000010 len=4 inserted\n"
      "unwatch 0x10|write watchpoint at 0x000000000010 removed\n"
      "ldsym|:29: syntax error at '\n'\n"
      "help vga|:30: syntax error at 'vga'\n"
      "help help|h|help - show list of debugger commands\n"
      "? 1|0x1 1\n"
      "blist|  1 vbreakpoint" "|  2 pbreakpoint    keep y   0x000000000100\n")
  set(input "")
  set(want "")
  foreach(row ${rows})
    string(FIND "${row}" "|" bar)
    string(SUBSTRING "${row}" 0 ${bar} line)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${row}" ${bar} -1 text)
    string(REPLACE "<SEMI>" ";" line "${line}")
    if(NOT line STREQUAL "")
      string(APPEND input "${line}\n")
    endif()
    list(APPEND want "${text}")
  endforeach()
  run("${input}")
  expect_code(0)
  expect_in_order(${want})
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
