# Runs one of the programs with a null kernel whose I/O replay file drives the periphery
# as a guest would, then checks what it printed, logged and wrote.
#   cmake -DPROG=path -DCASE=name -DWORK=folder -P run_periph.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/kernel.bin "")

# The shutdown word, which ends every case.
set(shutdown "1 1 8900 53\n1 1 8900 68\n1 1 8900 75\n1 1 8900 74\n1 1 8900 64\n1 1 8900 6f\n1 1 8900 77\n1 1 8900 6e\n")
set(args)
set(expect_out "")
set(expect_log "Shutdown port: shutdown requested")
set(expect_code 0)
set(expect_file "")
set(expect_file_text "")
set(io "")
if(CASE STREQUAL "e9_and_shutdown")
  set(args "port_e9_hack: enabled=1")
  set(io "1 1 e9 4f\n1 1 e9 4b\n1 1 e9 1b\n")
  set(expect_out "OK\\\\x1b")
elseif(CASE STREQUAL "bios_ports")
  set(io "1 1 402 48\n1 1 402 69\n1 1 402 a\n2 1 400 123\n")
  set(expect_log "i\\[BIOS \\] Hi\n.*BIOS panic at bios.c, line 291.*Shutdown port: shutdown requested")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
file(WRITE ${WORK}/io.txt "${io}${shutdown}")

execute_process(COMMAND ${PROG} -q "log: log.txt"
                        "load32bitOSImage: os=nullkernel, path=kernel.bin, iolog=io.txt" ${args}
                WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 60)
set(log "")
if(EXISTS ${WORK}/log.txt)
  file(READ ${WORK}/log.txt log)
endif()
if(NOT code EQUAL expect_code)
  message(FATAL_ERROR "exit code ${code}, expected ${expect_code}\nstdout:\n${out}\nstderr:\n${err}\nlog:\n${log}")
endif()
if(NOT out MATCHES "${expect_out}")
  message(FATAL_ERROR "stdout does not match '${expect_out}':\n${out}")
endif()
if(NOT log MATCHES "${expect_log}")
  message(FATAL_ERROR "log does not match '${expect_log}':\n${log}")
endif()
if(expect_file)
  file(READ ${WORK}/${expect_file} text)
  if(NOT text STREQUAL expect_file_text)
    message(FATAL_ERROR "${expect_file} holds '${text}', expected '${expect_file_text}'")
  endif()
endif()
