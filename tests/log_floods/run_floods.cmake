# Runs the flooding guest as the system ROM of a whole machine with an idle hard disk,
# at one million instructions a second, and checks that it reached its end, that more
# than ten seconds of guest time went by, and that the log stayed small.
#   cmake -DPROG=path -DROM=file -DWORK=folder -P run_floods.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# A small flat disk (2 cylinders, 16 heads, 63 sectors); its contents do not matter.
string(REPEAT "kelvo..." 64 sector)
string(REPEAT "${sector}" 2016 disk)
file(WRITE ${WORK}/disk.img "${disk}")
file(WRITE ${WORK}/guest.rc
     "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
     "port_e9_hack: enabled=1\ncpu: ips=1000000, reset_on_triple_fault=0\n"
     "pci: enabled=1, chipset=i440fx\n"
     "ata0-master: type=disk, path=disk.img, mode=flat, cylinders=2, heads=16, spt=63\n"
     "log: log.txt\n")
execute_process(COMMAND ${PROG} -q -f guest.rc
                WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 240)
set(log "")
if(EXISTS ${WORK}/log.txt)
  file(READ ${WORK}/log.txt log)
  file(SIZE ${WORK}/log.txt log_size)
endif()
set(want "floods\ninterrupt controllers done\ndata port done\nfaulting read done\n")
string(FIND "${out}" "${want}" at)
if(at EQUAL -1)
  string(SUBSTRING "${log}" 0 4000 head)
  message(FATAL_ERROR "the guest did not reach its end (${code}):\n${out}\n--- stderr:\n${err}\n--- log:\n${head}")
endif()
if(NOT code EQUAL 0 OR NOT log MATCHES "Shutdown port: shutdown requested")
  message(FATAL_ERROR "the run did not end through the shutdown port (${code}):\n${err}")
endif()
# The shutdown port ends the run with a panic line of its own; no other may be there.
string(REGEX REPLACE ">>PANIC<< Shutdown port" "" others "${log}")
if(others MATCHES ">>PANIC<<")
  string(REGEX MATCH "[^\n]*>>PANIC<<[^\n]*" line "${others}")
  message(FATAL_ERROR "a guest's error was a panic:\n${line}")
endif()
# The tick of the shutdown line: instructions, a million to the second.
string(REGEX MATCH "([0-9]+)[a-z][^\n]*Shutdown port: shutdown requested" line "${log}")
if(CMAKE_MATCH_1 LESS 10000000)
  message(FATAL_ERROR "the run covered less than ten seconds of guest time:\n${line}")
endif()
# Each message the guest repeats writes its first lines and then a count a second; the
# rest of the log is the machine's start. Unbounded, the run writes millions of lines.
foreach(text "read beyond limit" "with drq == 0" "IOAPIC: read from unsupported address"
             "I/O apic write at unaligned address" "APIC write at unaligned address")
  if(NOT log MATCHES "repeated [0-9]+ more times: [^\n]*${text}")
    message(FATAL_ERROR "no count of the repeated '${text}' lines")
  endif()
endforeach()
if(log_size GREATER 200000)
  message(FATAL_ERROR "the log grew to ${log_size} bytes")
endif()
