# Runs an x87 guest program in a whole machine (tests/cpu_guest/run_guest.cmake) and then
# counts the MS-DOS compatible error reports in the log: one per waiting instruction that
# found an unmasked exception pending while CR0.NE was clear.
#   cmake -DPROG=... -DROM=... -DEXPECTED=... -DWORK=... -DRUN_GUEST=file -DREPORTS=n -P run_fpu_guest.cmake
include(${RUN_GUEST} NO_POLICY_SCOPE)
file(STRINGS ${WORK}/log.txt reports REGEX "math_abort: MSDOS compatibility FPU exception")
list(LENGTH reports count)
if(NOT count EQUAL REPORTS)
  message(FATAL_ERROR "${count} math_abort reports in the log, expected ${REPORTS}")
endif()
