# Runs a hostile-guest program as the system ROM of a whole machine with its device and
# checks that the guest reached its end: every case's line printed, the run ended through
# the shutdown port, no panic on the way, and (in a sanitizer build) no report.
#   cmake -DPROG=path -DROM=file -DEXPECTED=file -DWORK=folder [-DCONFIG=lines] -P run_hostile.cmake
# CONFIG holds the device's configuration lines, separated by '|'; it may name disk.img
# and floppy.img, which the run makes.
cmake_policy(SET CMP0054 NEW)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
string(REPLACE "|" "\n" lines "${CONFIG}")
# The images a configuration names: a flat disk of 2 cylinders, 16 heads and 63 sectors,
# and a 1.44 MB floppy; every sector begins with "kelvo".
string(REPEAT "kelvo..." 64 sector)
if(CONFIG MATCHES "disk.img")
  string(REPEAT "${sector}" 2016 disk)
  file(WRITE ${WORK}/disk.img "${disk}")
endif()
if(CONFIG MATCHES "floppy.img")
  string(REPEAT "${sector}" 2880 floppy)
  file(WRITE ${WORK}/floppy.img "${floppy}")
endif()
file(WRITE ${WORK}/guest.rc
     "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
     "port_e9_hack: enabled=1\ncpu: reset_on_triple_fault=0\npci: enabled=1, chipset=i440fx\n"
     "log: log.txt\n${lines}\n")
# The sound cards play into SDL's dummy output, whatever the host has.
execute_process(COMMAND ${CMAKE_COMMAND} -E env SDL_AUDIODRIVER=dummy ${PROG} -q -f guest.rc
                WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 240)
file(READ ${EXPECTED} want)
set(log "")
if(EXISTS ${WORK}/log.txt)
  file(READ ${WORK}/log.txt log)
endif()
string(FIND "${out}" "${want}" at)
if(at EQUAL -1)
  string(REGEX MATCHALL "[^\n]*>>PANIC<<[^\n]*" panics "${log}")
  message(FATAL_ERROR "the guest did not reach its end (${code}):\n${out}\n--- expected:\n${want}\n"
                      "--- stderr:\n${err}\n--- panics:\n${panics}")
endif()
if(err MATCHES "(AddressSanitizer|LeakSanitizer|runtime error:)")
  message(FATAL_ERROR "a sanitizer reported:\n${err}")
endif()
if(NOT code EQUAL 0 OR NOT log MATCHES "Shutdown port: shutdown requested")
  message(FATAL_ERROR "the run did not end through the shutdown port (${code}):\n${err}")
endif()
string(REGEX REPLACE "[^\n]*>>PANIC<< Shutdown port[^\n]*" "" others "${log}")
if(others MATCHES ">>PANIC<<")
  string(REGEX MATCH "[^\n]*>>PANIC<<[^\n]*" line "${others}")
  message(FATAL_ERROR "a hostile guest made a panic:\n${line}")
endif()
