# Boots a Linux guest CD in one of the programs with the serial console in a file, for the
# guest-program scripts (included with -P scripts; no project context needed).
#   kv_run_guest_cd(PROG program WORK folder ISO cd IMAGES folder MEGS n MACHINE "rc lines"
#                   TIMEOUT seconds [WATCH_PANIC])
# Sets in the caller: serial (the console, carriage returns removed), code, out and err of
# the run. WATCH_PANIC ends the run as soon as the console shows a kernel panic (or an oops
# that kills init) rather than at the timeout, for runs that must end in the guest's
# power-off.
function(kv_run_guest_cd)
  cmake_parse_arguments(arg "WATCH_PANIC" "PROG;WORK;ISO;IMAGES;MEGS;MACHINE;TIMEOUT" "" ${ARGN})
  file(WRITE ${arg_WORK}/boot.rc
       "romimage: file=${arg_IMAGES}/firmware/bios.bin\nvgaromimage: file=${arg_IMAGES}/firmware/vgabios-stdvga.bin\n"
       "megs: ${arg_MEGS}\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\ndisplay_library: nogui\n"
       "${arg_MACHINE}\ninfo: action=ignore\nlog: log.txt\n"
       "ata0-slave: type=cdrom, path=${arg_ISO}, status=inserted\nboot: cdrom\n"
       "com1: enabled=1, mode=file, dev=com1.out\n")
  if(arg_WATCH_PANIC)
    execute_process(COMMAND sh -c "'${arg_PROG}' -q -f boot.rc & pid=$!
                                   while kill -0 $pid 2>/dev/null; do
                                     if grep -qa 'Kernel panic' com1.out 2>/dev/null; then kill $pid; fi
                                     sleep 2
                                   done
                                   wait $pid"
                    WORKING_DIRECTORY ${arg_WORK} INPUT_FILE /dev/null
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT ${arg_TIMEOUT})
  else()
    execute_process(COMMAND ${arg_PROG} -q -f boot.rc WORKING_DIRECTORY ${arg_WORK} INPUT_FILE /dev/null
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT ${arg_TIMEOUT})
  endif()
  set(serial "")
  if(EXISTS ${arg_WORK}/com1.out)
    file(READ ${arg_WORK}/com1.out serial)
  endif()
  string(REPLACE "\r" "" serial "${serial}")
  set(serial "${serial}" PARENT_SCOPE)
  set(code "${code}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# Ends the calling script with a SKIP where the guest CD tool ISO_TOOL is not there.
macro(kv_need_guest_cd_tool)
  if(NOT EXISTS ${ISO_TOOL})
    message("SKIP: no guest CD tool at ${ISO_TOOL}")
    return()
  endif()
endmacro()
