# The pieces every debugger transcript script shares: running kelvodbg on the machine in
# WORK/machine.rc with a here-document as its standard input, and the checks of what it
# printed and how it ended.
# Runs kelvodbg (or PROG) on the machine with `input` as its standard input and ARGN as
# more options, for at most RUN_TIMEOUT seconds (60 unless set); sets out, err and code in
# the caller.
function(run input)
  file(WRITE ${WORK}/input.txt "${input}")
  if(NOT PROG)
    set(PROG ${KELVODBG})
  endif()
  if(NOT RUN_TIMEOUT)
    set(RUN_TIMEOUT 60)
  endif()
  execute_process(COMMAND ${PROG} -q -f machine.rc ${ARGN}
                  WORKING_DIRECTORY ${WORK} INPUT_FILE ${WORK}/input.txt
                  OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE c TIMEOUT ${RUN_TIMEOUT})
  set(out "${o}" PARENT_SCOPE)
  set(err "${e}" PARENT_SCOPE)
  set(code "${c}" PARENT_SCOPE)
endfunction()

function(fail why)
  message(FATAL_ERROR "${why}\n--- exit code: ${code}\n--- stdout:\n${out}\n--- stderr:\n${err}")
endfunction()

function(expect_code want)
  if(NOT code STREQUAL "${want}")
    fail("exit code ${code}, expected ${want}")
  endif()
endfunction()

# Each text must appear in the output, in this order, each after the one before.
function(expect_in_order)
  set(rest "${out}")
  foreach(text ${ARGN})
    string(FIND "${rest}" "${text}" at)
    if(at EQUAL -1)
      fail("missing (in this order): '${text}'")
    endif()
    string(LENGTH "${text}" n)
    math(EXPR at "${at} + ${n}")
    string(SUBSTRING "${rest}" ${at} -1 rest)
  endforeach()
endfunction()

function(expect_absent text)
  string(FIND "${out}" "${text}" at)
  if(NOT at EQUAL -1)
    fail("unexpected: '${text}'")
  endif()
endfunction()
