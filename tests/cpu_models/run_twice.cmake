# Runs a guest program twice in a whole machine and checks that both runs end with the
# expected last line but print different values before it (random numbers).
#   cmake -DPROG=path -DROM=file -DLAST=text -DWORK=folder [-DEXTRA=config-line] -P run_twice.cmake
set(outputs)
foreach(run 1 2)
  file(REMOVE_RECURSE ${WORK}/${run})
  file(MAKE_DIRECTORY ${WORK}/${run})
  file(WRITE ${WORK}/${run}/guest.rc
       "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
       "port_e9_hack: enabled=1\nlog: log.txt\n${EXTRA}\n")
  execute_process(COMMAND ${PROG} -q -f guest.rc WORKING_DIRECTORY ${WORK}/${run} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 60)
  string(FIND "${out}" "${LAST}" at)
  if(at EQUAL -1 OR NOT code EQUAL 0)
    message(FATAL_ERROR "run ${run} did not print '${LAST}' (exit ${code}):\n${out}\n${err}")
  endif()
  # The guest's lines start after the banner's last rule.
  string(FIND "${out}" "=====\n" banner_end REVERSE)
  string(SUBSTRING "${out}" ${banner_end} -1 guest)
  list(APPEND outputs "${guest}")
endforeach()
list(GET outputs 0 first)
list(GET outputs 1 second)
if(first STREQUAL second)
  message(FATAL_ERROR "both runs printed the same values:\n${first}")
endif()
