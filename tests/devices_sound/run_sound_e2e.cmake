# Runs one of the programs with a null kernel whose I/O replay file drives the SB16 as a
# guest would: a DSP reset and version query, then a note through the MPU-401 into the
# raw MIDI file. Checks the card's log file and the MIDI bytes.
#   cmake -DPROG=path -DWORK=folder -P run_sound_e2e.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/kernel.bin "")
# DSP reset, 0xE1 and two reads; MPU UART mode and one note-on; then the shutdown word.
file(WRITE ${WORK}/io.txt "1 1 226 1\n1 1 226 0\n1 0 22a 0\n1 1 22c e1\n1 0 22a 0\n1 0 22a 0\n"
     "1 1 331 3f\n1 1 330 90\n1 1 330 3c\n1 1 330 64\n"
     "1 1 8900 53\n1 1 8900 68\n1 1 8900 75\n1 1 8900 74\n1 1 8900 64\n1 1 8900 6f\n1 1 8900 77\n1 1 8900 6e\n")
file(WRITE ${WORK}/kelvorc
     "log: log.txt\nload32bitOSImage: os=nullkernel, path=kernel.bin, iolog=io.txt\n"
     "sb16: enabled=1, dmatimer=1000000, loglevel=4, log=sb16.log, wavemode=3, wave=out.raw, midimode=3, midi=out.mid\n")
execute_process(COMMAND ${PROG} -qf kelvorc
                WORKING_DIRECTORY ${WORK}
                INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 60)
set(log "")
if(EXISTS ${WORK}/log.txt)
  file(READ ${WORK}/log.txt log)
endif()
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the run ended with ${code}\nstderr:\n${err}\nlog:\n${log}")
endif()
file(READ ${WORK}/sb16.log card_log)
foreach(text "SB16 emulation initialised, IRQ 5, IO 220/330/388, DMA 1/0"
             "DSP Data port read, result = aa" "DSP Data port read, result = 4\n"
             "DSP Data port read, result = 5\n")
  string(FIND "${card_log}" "${text}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the card's log lacks '${text}':\n${card_log}")
  endif()
endforeach()
file(READ ${WORK}/out.mid midi HEX)
if(NOT midi STREQUAL "903c64")
  message(FATAL_ERROR "MIDI file holds '${midi}', not 903c64")
endif()
