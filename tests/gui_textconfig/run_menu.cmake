# Runs a program's start menu with typed answers and checks what the user sees.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# A machine whose start-up replays port writes: optionally a BIOS panic, then the
# shutdown word, so a run started from the menu ends by itself.
set(shutdown "1 1 8900 53\n1 1 8900 68\n1 1 8900 75\n1 1 8900 74\n1 1 8900 64\n1 1 8900 6f\n1 1 8900 77\n1 1 8900 6e\n")
file(WRITE ${WORK}/kernel.bin "kernel")
set(args -n)
set(reject_prompt TRUE)
if(CASE STREQUAL "quit_from_menu")
  set(answers "7\n")
  # Quitting is the user's choice, not a failure.
  set(expect_code 0)
  set(expect_out "Kelvo Configuration: Main Menu.*7\\. Quit now.*Please choose one: \\[2\\] ")
elseif(CASE STREQUAL "options_and_back")
  # 3: edit options; 5: CPU options; 0: back; 0: back to the main menu; then quit.
  set(answers "3\n5\n0\n0\n7\n")
  set(expect_code 0)
  # The NE2000, the SB16 and the UHCI controller are built.
  set(expect_out "Kelvo Options Menu.*13\\. Serial / Parallel / USB options\n14\\. Network card options\n15\\. Sound card options\n16\\. Other options\n.*CPU Options.*Please choose one: \\[0\\] .*Main Menu")
elseif(CASE STREQUAL "begin_from_menu" OR CASE STREQUAL "panic_question")
  set(io "${shutdown}")
  set(rc "megs: 32\ndisplay_library: nogui\n")
  if(CASE STREQUAL "panic_question")
    # A word on the BIOS panic port; the user answers "cont" and the run goes on.
    set(io "2 1 400 123\n${shutdown}")
    string(APPEND rc "panic: action=ask\n")
    set(answers "6\ncont\n")
    set(expect_out "Event type: PANIC.*Message: BIOS panic at bios.c, line 291.*Choose one of the actions above: \\[die\\] ")
  else()
    set(answers "6\n")
    set(expect_out "Please choose one: \\[6\\] ")
  endif()
  string(APPEND rc "load32bitOSImage: os=nullkernel, path=kernel.bin, iolog=io.txt\n")
  file(WRITE ${WORK}/io.txt "${io}")
  file(WRITE ${WORK}/t.rc "${rc}")
  set(args -f t.rc)
  set(expect_code 0)
  set(expect_err "Shutdown port: shutdown requested")
elseif(CASE STREQUAL "voodoo_from_menu")
  # The menu takes any extension text; the start-up refuses one whose card is not built
  # instead of building a machine without a display adapter: one line and status 1, no
  # question (the answer "die" is left unread).
  execute_process(COMMAND sh -c "head -c 65536 /dev/zero | tr '\\000' '\\364' > '${WORK}/hlt.bin'")
  file(WRITE ${WORK}/t.rc "megs: 32\ndisplay_library: nogui\nromimage: file=hlt.bin\n")
  set(args -f t.rc)
  set(answers "3\n10\n5\nvoodoo\n0\n0\n6\ndie\n")
  set(expect_code 1)
  set(expect_out "VGA Extension: vbe")
  set(reject_out "Event type: PANIC")
  set(expect_err "vga: extension 'voodoo' is not part of this build; the extensions are: none vbe cirrus")
elseif(CASE STREQUAL "save_default_here")
  # With no kelvorc.txt here the shipped default machine is read; saving under the
  # offered name writes a new file here, never over the shipped one.
  set(args "")
  set(answers "4\n\n7\n")
  set(expect_code 0)
  set(expect_out "\\[kelvorc.txt\\] Wrote configuration to 'kelvorc.txt'")
elseif(CASE STREQUAL "save_and_reload")
  # A system BIOS that halts at once: the reload run is about the configuration only.
  execute_process(COMMAND sh -c "head -c 65536 /dev/zero | tr '\\000' '\\364' > '${WORK}/hlt.bin'")
  file(WRITE ${WORK}/t.rc "megs: 48\ndisplay_library: nogui\nromimage: file=hlt.bin\n")
  set(args -f t.rc)
  set(answers "4\nsaved.rc\n7\n")
  set(expect_code 0)
  set(expect_out "Wrote configuration to 'saved.rc'")
endif()
file(WRITE ${WORK}/answers.txt "${answers}")
execute_process(COMMAND ${PROG} ${args}
                WORKING_DIRECTORY ${WORK}
                INPUT_FILE ${WORK}/answers.txt
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code
                TIMEOUT 60)
if(NOT code EQUAL expect_code)
  message(FATAL_ERROR "exit code ${code}, expected ${expect_code}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT out MATCHES "${expect_out}")
  message(FATAL_ERROR "stdout does not match '${expect_out}':\n${out}")
endif()
if(reject_out AND out MATCHES "${reject_out}")
  message(FATAL_ERROR "stdout shows '${reject_out}':\n${out}")
endif()
if(expect_err AND NOT err MATCHES "${expect_err}")
  message(FATAL_ERROR "stderr does not match '${expect_err}':\n${err}")
endif()
if(CASE STREQUAL "save_default_here" AND NOT EXISTS ${WORK}/kelvorc.txt)
  message(FATAL_ERROR "the configuration was not saved in the current folder:\n${out}")
endif()
if(CASE STREQUAL "save_and_reload")
  # What the menu saved is a configuration the reader takes back.
  execute_process(COMMAND ${PROG} -qf saved.rc -benchmark 1 WORKING_DIRECTORY ${WORK}
                  INPUT_FILE /dev/null OUTPUT_VARIABLE out2 ERROR_VARIABLE err2
                  RESULT_VARIABLE code2 TIMEOUT 60)
  if(NOT code2 EQUAL 0 OR NOT err2 MATCHES "48.00MB")
    message(FATAL_ERROR "the saved configuration did not load back (${code2}):\n${err2}")
  endif()
endif()
# Quitting from the menu and a guest's shutdown are the user's own requests: no closing
# prompt.
if(err MATCHES "Press ENTER")
  message(FATAL_ERROR "the closing prompt was shown after quitting from the menu:\n${err}")
endif()
