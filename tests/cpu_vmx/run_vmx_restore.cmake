# Saves the machine of the VMX guest program while its long-running guest runs, then
# restores the state in a new process: the restored run must go on inside the guest,
# take its VM exit to the host as before and print the rest of the report, and nothing
# from before the save.
#   cmake -DSAVER=path -DPROG=path -DROM=file -DWORK=folder -DEXPECTED=file -P run_vmx_restore.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/state)
file(WRITE ${WORK}/guest.rc
     "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
     "port_e9_hack: enabled=1\nlog: log.txt\ncpu: model=corei7_sandy_bridge_2600k\n")
execute_process(COMMAND ${SAVER} state 600 -q -f guest.rc
                WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE saved_out ERROR_VARIABLE saved_err RESULT_VARIABLE code TIMEOUT 120)
set(first_after "PASS: a long-running guest exits with CPUID at its end")
string(FIND "${saved_out}" "${first_after}" early)
string(FIND "${saved_out}" "PASS: MOV from DR7 exits" ready)
if(NOT code EQUAL 0 OR NOT early EQUAL -1 OR ready EQUAL -1)
  message(FATAL_ERROR "the state was not saved while the long guest ran (${code}):\n${saved_out}\n${saved_err}")
endif()
file(READ ${WORK}/state/cpu0 cpu_list)
if(NOT cpu_list MATCHES "in_vmx_guest")
  message(FATAL_ERROR "the saved CPU has no VMX state:\n${cpu_list}")
endif()
execute_process(COMMAND ${PROG} -q -r state WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 120)
file(READ ${EXPECTED} want)
string(FIND "${want}" "${first_after}" at)
string(SUBSTRING "${want}" ${at} -1 tail)
string(FIND "${out}" "${tail}" found)
string(FIND "${out}" "PASS: VMXON succeeds" again)
if(found EQUAL -1 OR NOT again EQUAL -1)
  file(READ ${WORK}/log.txt log)
  message(FATAL_ERROR "the restored guest did not go on as before (${code}):\n${out}\n${err}\n--- want:\n${tail}\n--- log:\n${log}")
endif()
