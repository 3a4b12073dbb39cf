# Runs a program's start menu with typed answers and checks what the user sees.
file(MAKE_DIRECTORY ${WORK})
if(CASE STREQUAL "quit_from_menu")
  set(answers "7\n")
  set(expect_code 1)
  set(expect_out "Kelvo Configuration: Main Menu.*7\\. Quit now.*Please choose one: \\[2\\] ")
elseif(CASE STREQUAL "options_and_back")
  # 3: edit options; 5: CPU options; 0: back; 0: back to the main menu; then quit.
  set(answers "3\n5\n0\n0\n7\n")
  set(expect_code 1)
  set(expect_out "Kelvo Options Menu.*CPU Options.*Please choose one: \\[0\\] .*Main Menu")
endif()
file(WRITE ${WORK}/answers.txt "${answers}")
execute_process(COMMAND ${PROG} -n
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
# Quitting from the menu is the user's own request: no closing prompt.
if(err MATCHES "Press ENTER")
  message(FATAL_ERROR "the closing prompt was shown after quitting from the menu:\n${err}")
endif()
