# Runs a whole machine for one benchmark second and checks what the chipset logged.
#   cmake -DPROG=path -DWORK=folder -DCASE=timer|clock -P run_machine.cmake
# The firmware and the kernel are runs of "inc ecx" (the letter A): all that matters here
# is that the CPU keeps the clock going while the devices do their work.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
string(REPEAT "A" 65536 rom)
file(WRITE ${WORK}/rom.bin "${rom}")
string(REPEAT "A" 4096 kernel)
file(WRITE ${WORK}/kernel.bin "${kernel}")
set(machine "romimage: file=rom.bin\nmegs: 32\ndisplay_library: nogui\nconfig_interface: textconfig\n")

if(CASE STREQUAL "timer")
  # The replay file programs both interrupt controllers (only IRQ 0 unmasked) and counter 0
  # in mode 2 with count 0, as a BIOS does before it enables interrupts.
  file(WRITE ${WORK}/replay.txt
       "1 1 20 11\n1 1 21 08\n1 1 21 04\n1 1 21 01\n1 1 a0 11\n1 1 a1 70\n1 1 a1 02\n"
       "1 1 a1 01\n1 1 21 fe\n1 1 a1 ff\n1 1 43 34\n1 1 40 00\n1 1 40 00\n")
  file(WRITE ${WORK}/t.rc "${machine}debug: action=ignore, PIC=report\n"
       "load32bitOSImage: os=nullkernel, path=kernel.bin, iolog=replay.txt\n")
elseif(CASE STREQUAL "clock")
  string(REPEAT "A" 64 image)
  file(WRITE ${WORK}/cmos.img "${image}")
  file(WRITE ${WORK}/t.rc "${machine}clock: sync=none, time0=946684800\ncmosimage: file=cmos.img\n")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

execute_process(COMMAND ${PROG} -q -f t.rc -benchmark 1 -log out.txt
                WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 120)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "exit code ${code}\nstdout:\n${out}\nstderr:\n${err}")
endif()
file(READ ${WORK}/out.txt log)

function(expect pattern)
  if(NOT log MATCHES "${pattern}")
    message(FATAL_ERROR "the log does not match '${pattern}':\n${log}")
  endif()
endfunction()

if(CASE STREQUAL "timer")
  # 250,000 emulated microseconds hold four periods of 54.9 ms: the line rises and falls
  # in turn, and nothing else of the board logs (every other module is silent).
  string(REGEX MATCHALL "IRQ line 0 now (high|low)" edges "${log}")
  list(LENGTH edges n)
  if(n LESS 6)
    message(FATAL_ERROR "only ${n} IRQ 0 edges:\n${log}")
  endif()
  set(previous "")
  foreach(e ${edges})
    if(e STREQUAL previous)
      message(FATAL_ERROR "'${e}' twice in a row:\n${log}")
    endif()
    set(previous "${e}")
  endforeach()
else()
  expect("Using specified time for initial clock")
  expect("successfuly read from image file 'cmos.img'\\.")
  expect("Setting initial clock to: Sat Jan  1 00:00:00 2000 \\(time0=946684800\\)")
  expect("channel 4 used by cascade")
  file(SIZE ${WORK}/cmos.img size)
  if(NOT size EQUAL 128)
    message(FATAL_ERROR "the image was written back with ${size} bytes")
  endif()
endif()
