# One start-up case: writes a configuration (and the files it names), runs the program
# with no input and checks its exit code, its log and the files it wrote.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# A file of `size` bytes, every byte `byte` (hexadecimal pair).
function(make_file path size byte)
  execute_process(COMMAND sh -c "head -c ${size} /dev/zero | tr '\\\\000' '\\\\${byte}' > '${path}'")
endfunction()

set(base "megs: 32\ndisplay_library: nogui\nconfig_interface: textconfig\n")
set(args -q -f t.rc)
set(expect_code 0)
set(expect_log "")
set(reject_log "")
if(CASE STREQUAL "rom_benchmark")
  make_file(${WORK}/rom.bin 65536 377)
  file(WRITE ${WORK}/t.rc "${base}romimage: file=rom.bin\n")
  list(APPEND args -benchmark 1)
  set(expect_log "processors: 1.*IPS is set to 4000000.*Kelvo benchmark mode is ON \\(~1 millions of ticks\\).*rom at 0xffff0000/65536 \\('rom.bin'\\).*cpu loop quit, shutting down simulator")
  set(reject_log "Press ENTER")
elseif(CASE STREQUAL "default_machine")
  # Started where no kelvorc.txt is, the program takes the default machine shipped beside
  # it, on which Debian's SeaBIOS finds the VGA on the PCI bus and runs its VGA BIOS. Its
  # clock follows the host's, so the benchmark's ticks would run out with the host's time
  # (the start-up's own logging among it): the clock that counts instructions keeps the
  # run the same on a slow host.
  set(args -benchmark 5 "clock: sync=none")
  set(expect_log "reading configuration from [^\n]*/kelvorc.txt.*PCI slot #1 used by plugin 'pcivga'.*Start SeaVGABIOS")
elseif(CASE STREQUAL "errors_fatal")
  # The start-up of the default machine logs no error: with errors made fatal the
  # firmware still runs until the benchmark ends the run.
  set(args -benchmark 20 "error: action=fatal" "clock: sync=none")
  set(expect_log "Start SeaVGABIOS.*cpu loop quit, shutting down simulator")
  set(reject_log "[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][ep]\\[")
elseif(CASE STREQUAL "no_rom")
  file(WRITE ${WORK}/t.rc "${base}romimage: file=none\n")
  list(APPEND args -benchmark 1)
  # Refused before anything is built, with the line that took the image away.
  set(expect_log "t.rc:4: romimage: no system BIOS image is named; name it with 'romimage: file=...'")
  set(expect_code 1)
elseif(CASE STREQUAL "rom_too_low")
  make_file(${WORK}/rom.bin 65536 377)
  file(WRITE ${WORK}/t.rc "${base}romimage: file=rom.bin, address=0xe0000\n")
  list(APPEND args -benchmark 1)
  set(expect_log "t.rc:4: romimage: address=0xe0000 does not end the system BIOS at 0xfffff")
  set(expect_code 1)
elseif(CASE STREQUAL "log_file")
  make_file(${WORK}/rom.bin 65536 377)
  file(WRITE ${WORK}/t.rc "${base}romimage: file=rom.bin\n")
  list(APPEND args -benchmark 1 -log out.txt)
elseif(CASE STREQUAL "kernel_fits" OR CASE STREQUAL "kernel_too_big")
  # 32 MB of RAM from 1 MB on leaves 31 MB for the image; one byte more does not fit.
  make_file(${WORK}/rom.bin 65536 377)
  if(CASE STREQUAL "kernel_fits")
    math(EXPR size "31 * 1048576")
    set(expect_log "load_kernel_image: 'kernel.bin', size=32505856 read into memory at 00100000")
  else()
    math(EXPR size "31 * 1048576 + 1")
    set(expect_log "load_kernel_image: address range > physical memsize!")
    set(expect_code 1)
  endif()
  make_file(${WORK}/kernel.bin ${size} 220)
  file(WRITE ${WORK}/t.rc "${base}romimage: file=rom.bin\nload32bitOSImage: os=nullkernel, path=kernel.bin, iolog=\n")
  list(APPEND args -benchmark 1)
elseif(CASE STREQUAL "kernel_evicts")
  # 64 MB of guest RAM over 16 MB of host storage: a 20 MB image only fits by sending
  # blocks to the overflow file, and it still loads whole.
  make_file(${WORK}/rom.bin 65536 364)
  make_file(${WORK}/kernel.bin 20971520 220)
  set(base "memory: guest=64, host=16\ndisplay_library: nogui\n")
  file(WRITE ${WORK}/t.rc "${base}romimage: file=rom.bin\nload32bitOSImage: os=nullkernel, path=kernel.bin, iolog=\n")
  list(APPEND args -benchmark 1)
  set(expect_log "mem block size = 0x00100000, blocks=64.*allocate_block: block=0x[0-9a-f]+, replaced 0x[0-9a-f]+.*load_kernel_image: 'kernel.bin', size=20971520 read into memory at 00100000")
elseif(CASE STREQUAL "io_replay")
  # The replay writes a CMOS register and reads it back before the run starts.
  make_file(${WORK}/rom.bin 65536 377)
  make_file(${WORK}/kernel.bin 4096 220)
  file(WRITE ${WORK}/replay.txt "1 1 70 0e\n1 1 71 5a\n1 1 70 0e\n1 0 71 0\n7 1 80 55\n")
  file(WRITE ${WORK}/t.rc "${base}romimage: file=rom.bin\nload32bitOSImage: os=nullkernel, path=kernel.bin, iolog=replay.txt\ndebug: action=ignore, CMOS=report\n")
  list(APPEND args -benchmark 1)
  set(expect_log "IO init file: access length 7 ignored")
endif()

execute_process(COMMAND ${PROG} ${args}
                WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 120)
set(log "${err}")
if(CASE STREQUAL "log_file")
  if(NOT EXISTS ${WORK}/out.txt)
    message(FATAL_ERROR "no log file written:\n${err}")
  endif()
  file(READ ${WORK}/out.txt log)
  set(expect_log "cpu loop quit, shutting down simulator")
  # The terminal shows no line of the log, those of the start before the file was
  # open among them (only a PANIC line would be shown there too).
  if(err MATCHES "[0-9]+[die]\\[")
    message(FATAL_ERROR "the log went to standard error as well as the file:\n${err}")
  endif()
endif()
if(NOT code EQUAL expect_code)
  message(FATAL_ERROR "exit code ${code}, expected ${expect_code}\nstdout:\n${out}\nlog:\n${log}")
endif()
if(expect_log AND NOT log MATCHES "${expect_log}")
  message(FATAL_ERROR "the log does not match '${expect_log}':\n${log}")
endif()
if(reject_log AND err MATCHES "${reject_log}")
  message(FATAL_ERROR "'${reject_log}' should not appear:\n${err}")
endif()
