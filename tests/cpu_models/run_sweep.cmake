# Runs the feature sweep in a whole machine and checks it against the model table:
#   cmake -DPROG=path -DROM=file -DWORK=folder -DEXTRA=config-lines -DCASE=name
#         -DTABLE=feature_sweep.table -P run_sweep.cmake
# The guest must find no feature offered that faults and none that runs unoffered, and
# what it found offered in each mode must be the table's line for this program and case.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/guest.rc
     "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
     "port_e9_hack: enabled=1\nlog: log.txt\n${EXTRA}\n")
execute_process(COMMAND ${PROG} -q -f guest.rc WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 60)
message("${out}")
if(NOT out MATCHES "features swept [0-9a-f]+, mismatches 00000000")
  message(FATAL_ERROR "the sweep did not end cleanly (exit ${code}):\n${err}")
endif()
get_filename_component(program ${PROG} NAME_WE)
file(STRINGS ${TABLE} table REGEX "^${program} ${CASE} ")
set(modes_seen "")
foreach(mode 32 64)
  string(REGEX MATCHALL "${mode} [^\n]* \\+\n" lines "${out}")
  set(found "")
  foreach(line ${lines})
    string(REGEX REPLACE "^${mode} (.*) \\+\n$" "\\1" name "${line}")
    string(APPEND found " ${name}")
  endforeach()
  string(STRIP "${found}" found)
  set(want "")
  foreach(row ${table})
    if(row MATCHES "^${program} ${CASE} ${mode}: (.*)$")
      set(want "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT "${found}" STREQUAL "${want}")
    message(FATAL_ERROR "${mode}-bit mode offers \"${found}\"\nthe table says \"${want}\"")
  endif()
endforeach()
