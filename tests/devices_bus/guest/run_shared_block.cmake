# Runs the shared 64 KB block program in a machine with the Cirrus card and the xHCI in
# the slots SLOTS, three ways: whole, saved while it waits, and restored from that state
# in a new process. Each run must show both cards' registers with the values written:
# the restored run goes on from the wait with every window where the guest put it.
#   cmake -DPROG=path -DSAVER=path -DROM=file -DWORK=folder -DSLOTS=lines -P run_shared_block.cmake
cmake_policy(SET CMP0054 NEW)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/state)
file(WRITE ${WORK}/guest.rc
     "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
     "port_e9_hack: enabled=1\ncpu: reset_on_triple_fault=0\nlog: log.txt\nvga: extension=cirrus\n"
     "pci: enabled=1, chipset=i440fx, ${SLOTS}\nplugin_ctrl: usb_xhci=1\nusb_xhci: enabled=1\n")
set(registers "xhci 00960020 00000005 cirrus 00001234\n")
set(live "live: ${registers}")
set(after "after the wait: ${registers}")

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 120)
  set(log "")
  if(EXISTS ${WORK}/log.txt)
    file(READ ${WORK}/log.txt log)
    file(RENAME ${WORK}/log.txt ${WORK}/log-${what}.txt)
  endif()
  if(log MATCHES "overlaps another mapping|Register failed")
    string(REGEX MATCH "[^\n]*(overlaps another mapping|Register failed)[^\n]*" line "${log}")
    message(FATAL_ERROR "${what}: a window was refused:\n${line}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(code "${code}" PARENT_SCOPE)
endfunction()

# The program's lines, without the banner before them.
function(guest_text text out)
  string(FIND "${text}" "live: " at)
  if(at EQUAL -1)
    string(FIND "${text}" "after the wait: " at)
  endif()
  set(lines "")
  if(NOT at EQUAL -1)
    string(SUBSTRING "${text}" ${at} -1 lines)
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

run(whole ${PROG} -q -f guest.rc)
guest_text("${out}" out)
if(NOT out STREQUAL "${live}${after}done\n")
  message(FATAL_ERROR "the whole run (${code}) printed:\n${out}\n--- wanted:\n${live}${after}done\n${err}")
endif()
run(saved ${SAVER} state 150 -q -f guest.rc)
guest_text("${out}" out)
if(NOT code EQUAL 0 OR NOT out STREQUAL "${live}")
  message(FATAL_ERROR "the saved run (${code}) printed:\n${out}\n--- wanted:\n${live}\n${err}")
endif()
run(restored ${PROG} -q -r state)
guest_text("${out}" out)
if(NOT out STREQUAL "${after}done\n")
  message(FATAL_ERROR "the restored run (${code}) printed:\n${out}\n--- wanted:\n${after}done\n${err}")
endif()
