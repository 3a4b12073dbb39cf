# Runs the guest with COM1 and the printer port writing to /dev/stdout, the program's
# standard output sent to a file (as `kelvo ... > out.txt` does), and checks that the
# file holds every line the guest printed and nothing else: the banner goes to standard
# error then.
#   cmake -DPROG=path -DROM=file -DWORK=folder -P run_transcripts.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/guest.rc
     "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
     "com1: enabled=1, mode=file, dev=/dev/stdout\n"
     "parport1: enabled=1, file=/dev/stdout\n"
     "log: log.txt\n")
execute_process(COMMAND ${PROG} -q -f guest.rc
                WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null OUTPUT_FILE ${WORK}/out.txt
                ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 60)
file(READ ${WORK}/out.txt out)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "exit code ${code}\n${err}\n--- output:\n${out}")
endif()
string(FIND "${out}" "serial line one\nserial line two\n" serial)
string(FIND "${out}" "printer line\n" printer)
if(NOT serial EQUAL 0 OR printer LESS serial OR out MATCHES "Kelvo x86 Emulator")
  message(FATAL_ERROR "the transcript is not the guest's lines alone:\n${out}")
endif()
if(NOT err MATCHES "Kelvo x86 Emulator")
  message(FATAL_ERROR "the banner is not on standard error:\n${err}")
endif()
