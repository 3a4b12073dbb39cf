# Runs a guest program as the system ROM of a whole machine in kelvo and in kelvodbg and
# checks that both print the same on port 0xE9 (and what its .expected file holds) and
# end with the same registers in the CPU state dump of their exit.
#   cmake -DKELVO=path -DKELVODBG=path -DROM=file -DWORK=folder [-DEXPECTED=file]
#         [-DEXTRA=config-line] [-DONLY=kelvo] [-DSTACK_KB=n] -P run_both.cmake
# The run must end through the shutdown port. ONLY=kelvo runs kelvo alone; STACK_KB runs
# it with the host stack limited to that many KB.
cmake_policy(SET CMP0054 NEW)
cmake_policy(SET CMP0057 NEW)

# Runs one program; sets <name>_out (the guest's output) and <name>_regs (the state dump).
function(run_program name prog)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/guest.rc
       "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
       "port_e9_hack: enabled=1\ncpu: reset_on_triple_fault=1\nlog: log.txt\n${EXTRA}\n")
  set(cmd ${prog} -q -f guest.rc)
  if(DEFINED STACK_KB)
    set(cmd sh -c "ulimit -s ${STACK_KB} && exec \"$0\" -q -f guest.rc" ${prog})
  endif()
  execute_process(COMMAND ${cmd} WORKING_DIRECTORY ${dir} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 120)
  set(log "")
  if(EXISTS ${dir}/log.txt)
    file(READ ${dir}/log.txt log)
  endif()
  if(NOT code EQUAL 0 OR NOT log MATCHES "Shutdown port: shutdown requested")
    message(FATAL_ERROR "${name} did not end through the shutdown port (${code}):\n${out}\n${err}")
  endif()
  # The guest's output follows the banner, which ends with the second line of '='.
  string(REGEX REPLACE "^[^\n]*=====+\n([^\n]*\n)*[^\n]*=====+\n" "" out "${out}")
  # The dump's lines without the tick prefix, which differs between the two clocks.
  string(REGEX MATCHALL "\\[CPU[0-9a-f]+ *\\] [^\n]*" regs "${log}")
  list(FILTER regs INCLUDE REGEX "\\] (CPU is in|CS\\.mode|SS\\.mode|EFER|\\|)")
  if(NOT regs)
    message(FATAL_ERROR "${name} wrote no CPU state dump:\n${log}")
  endif()
  string(REPLACE ";" "\n" regs "${regs}")
  set(${name}_out "${out}" PARENT_SCOPE)
  set(${name}_regs "${regs}" PARENT_SCOPE)
endfunction()

run_program(kelvo ${KELVO})
if(DEFINED EXPECTED)
  file(READ ${EXPECTED} want)
  if(NOT kelvo_out STREQUAL want)
    message(FATAL_ERROR "kelvo's guest output is not the expected one:\n${kelvo_out}\n--- expected:\n${want}")
  endif()
endif()
if(ONLY STREQUAL "kelvo")
  return()
endif()
run_program(kelvodbg ${KELVODBG})
if(NOT kelvo_out STREQUAL kelvodbg_out)
  message(FATAL_ERROR "the guest printed differently:\n--- kelvo:\n${kelvo_out}\n--- kelvodbg:\n${kelvodbg_out}")
endif()
if(NOT kelvo_regs STREQUAL kelvodbg_regs)
  message(FATAL_ERROR "the final registers differ:\n--- kelvo:\n${kelvo_regs}\n--- kelvodbg:\n${kelvodbg_regs}")
endif()
