# Runs one of the programs with no input, as CI does, and checks how it ends.
#   cmake -DPROG=path -DCASE=name -P run_program.cmake
set(rule "========================================================================")
set(reject_err "")
if(CASE STREQUAL "banner")
  # A benchmark run builds the default machine, runs a million ticks and ends as the
  # user asked: no closing prompt.
  file(MAKE_DIRECTORY ${WORK})
  # A system BIOS that halts at once keeps the run about the start-up itself.
  execute_process(COMMAND sh -c "head -c 65536 /dev/zero | tr '\\000' '\\364' > '${WORK}/hlt.bin'")
  file(WRITE ${WORK}/t.rc "megs: 32\ndisplay_library: nogui\nromimage: file=hlt.bin\n")
  set(args -q -f t.rc -benchmark 1)
  set(expect_code 0)
  set(expect_out "${rule}\n +Kelvo x86 Emulator [0-9.]+\n +Built from [^\n]+\n +Compiled on [A-Z][a-z][a-z] [ 0-9][0-9] [0-9]+ at [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\n${rule}\n")
  set(expect_err "Kelvo benchmark mode is ON \\(~1 millions of ticks\\).*cpu loop quit, shutting down simulator")
  set(reject_err "Press ENTER")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()

execute_process(COMMAND ${PROG} ${args}
                WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 60)
if(NOT code EQUAL expect_code)
  message(FATAL_ERROR "exit code ${code}, expected ${expect_code}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT out MATCHES "${expect_out}")
  message(FATAL_ERROR "stdout does not match '${expect_out}':\n${out}\nstderr:\n${err}")
endif()
if(NOT err MATCHES "${expect_err}")
  message(FATAL_ERROR "stderr does not match '${expect_err}':\n${err}")
endif()
if(reject_err AND err MATCHES "${reject_err}")
  message(FATAL_ERROR "stderr should not contain '${reject_err}':\n${err}")
endif()
