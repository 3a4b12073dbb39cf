# Runs a guest program as the system ROM of a whole machine and checks what it printed
# on port 0xE9 against its .expected file.
#   cmake -DPROG=path -DROM=file -DEXPECTED=file -DWORK=folder [-DTRIPLE=reset|stop|benchmark]
#         [-DEXTRA=config-line] -P run_guest.cmake
# reset (the default): the triple-fault reset on, the shutdown port ends the run; stop: the
# reset off, the triple fault's panic ends it; benchmark: one benchmark second ends it.
cmake_policy(SET CMP0054 NEW)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(NOT DEFINED TRIPLE)
  set(TRIPLE reset)
endif()
set(reset_flag 1)
if(TRIPLE STREQUAL "stop")
  set(reset_flag 0)
endif()
file(WRITE ${WORK}/guest.rc
     "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
     "port_e9_hack: enabled=1\ncpu: reset_on_triple_fault=${reset_flag}\nlog: log.txt\n${EXTRA}\n")
set(args)
if(TRIPLE STREQUAL "benchmark")
  set(args -benchmark 1)
endif()
execute_process(COMMAND ${PROG} -q -f guest.rc ${args}
                WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 60)
file(READ ${EXPECTED} want)
set(log "")
if(EXISTS ${WORK}/log.txt)
  file(READ ${WORK}/log.txt log)
endif()
string(FIND "${out}" "${want}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the guest's output is not the expected one:\n${out}\n--- expected:\n${want}\n--- log:\n${log}")
endif()
if(TRIPLE STREQUAL "benchmark")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "the benchmark run did not end by itself (${code})\n${err}")
  endif()
elseif(TRIPLE STREQUAL "reset")
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "exit code ${code}\n${err}")
  endif()
  if(NOT log MATCHES "Shutdown port: shutdown requested")
    message(FATAL_ERROR "the run did not end through the shutdown port:\n${log}")
  endif()
else()
  # Nobody can answer the panic: the run ends, with the message, instead of waiting.
  if(code MATCHES "timeout" OR NOT err MATCHES "exception\\(\\): 3rd \\(13\\) exception with no resolution")
    message(FATAL_ERROR "the triple fault did not end the run (${code}):\n${err}")
  endif()
endif()
