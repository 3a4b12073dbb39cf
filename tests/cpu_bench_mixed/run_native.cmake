# Runs the workload's host process for 10 rounds and checks its checksum against the one
# the guest must print.
execute_process(COMMAND ${PROG} 10 OUTPUT_VARIABLE out RESULT_VARIABLE code TIMEOUT 60)
file(READ ${EXPECTED} want)
string(FIND "${out}" "${want}" at)
if(NOT code EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "the host run printed (exit ${code}):\n${out}\n--- expected:\n${want}")
endif()
