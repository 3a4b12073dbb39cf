# Runs a whole machine whose set-up is an I/O replay, and checks how it ended and what
# the chipset and keyboard controller logged.
#   cmake -DPROG=path -DWORK=folder -DCASE=softoff|reset|chipset -P run_machine.cmake
# The firmware and the kernel are runs of "inc ecx" (the letter A): the replay does the
# guest's work before the kernel starts.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
string(REPEAT "A" 65536 rom)
file(WRITE ${WORK}/rom.bin "${rom}")
string(REPEAT "A" 4096 kernel)
file(WRITE ${WORK}/kernel.bin "${kernel}")

# Replay lines: length, operation (1 = write), port, value; port and value in hex.
if(CASE STREQUAL "softoff")
  # PM base 0xB000 for the ACPI function (devfunc 0x0B), PM I/O on, then the sleep type
  # 0 with the sleep enable bit: soft off.
  set(replay "4 1 cf8 80000b40\n2 1 cfc b001\n4 1 cf8 80000b80\n1 1 cfc 01\n2 1 b004 2000\n")
elseif(CASE STREQUAL "reset")
  set(replay "1 1 64 fe\n1 1 64 d1\n1 1 60 fc\n")
elseif(CASE STREQUAL "chipset")
  # PAM1 read/write, SMRAM enabled and open, PIRQA to IRQ 11, IRQ 5 and IRQ 11
  # level-triggered, then a soft reset through 0xCF9.
  string(CONCAT replay "4 1 cf8 80000058\n1 1 cfe 33\n4 1 cf8 80000070\n1 1 cfe 4a\n"
         "4 1 cf8 80000860\n1 1 cfc 0b\n1 1 4d0 20\n1 1 4d1 08\n1 1 cf9 04\n")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
file(WRITE ${WORK}/replay.txt "${replay}")
file(WRITE ${WORK}/t.rc
     "romimage: file=rom.bin\nmegs: 32\ndisplay_library: nogui\nconfig_interface: textconfig\n"
     "pci: enabled=1, chipset=i440fx\n"
     "load32bitOSImage: os=nullkernel, path=kernel.bin, iolog=replay.txt\n")

# The soft-off run has no benchmark limit: only the guest's power-off can end it.
set(limit -benchmark 1)
if(CASE STREQUAL "softoff")
  set(limit)
endif()
execute_process(COMMAND ${PROG} -q -f t.rc ${limit} -log out.txt
                WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 120)
set(log "")
if(EXISTS ${WORK}/out.txt)
  file(READ ${WORK}/out.txt log)
endif()

# Every case needs the PCI group and the keyboard controller that the board's start-up
# creates.
if(NOT log MATCHES "i440FX PMC present at device 0, function 0" OR
   NOT log MATCHES "will paste characters every 400 keyboard ticks")
  message(FATAL_ERROR "the board did not create the PCI chipset and the keyboard:\n${log}\nstderr:\n${err}")
endif()

function(expect pattern)
  if(NOT log MATCHES "${pattern}")
    message(FATAL_ERROR "the log does not match '${pattern}':\n${log}\nstderr:\n${err}")
  endif()
endfunction()

expect("PIIX3 PCI-to-ISA bridge present at device 1, function 0")
expect("ACPI Controller present at device 1, function 3")
expect("IOAPIC enabled \\(base address = 0xfec00000\\)")

if(CASE STREQUAL "softoff")
  # A powered-off guest is a successful end of the run.
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "soft power off did not end the run cleanly (${code}):\n${log}")
  endif()
  expect("ACPI control: soft power off")
  # The guest's own orderly end is no failure: no panic line.
  if(log MATCHES ">>PANIC<<")
    message(FATAL_ERROR "the power-off logged a panic:\n${log}")
  endif()
  # The guest asked to quit: no closing prompt.
  if(out MATCHES "Press ENTER" OR err MATCHES "Press ENTER")
    message(FATAL_ERROR "the closing prompt was shown:\n${out}${err}")
  endif()
  expect("new PM base address: 0xb000")
else()
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "exit code ${code}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
endif()

if(CASE STREQUAL "reset")
  expect("io write 0x64: command 0xfe: reset cpu")
  expect("write output port : processor reset requested!")
  expect("Reset\\(SOFTWARE\\) called")
elseif(CASE STREQUAL "chipset")
  expect("i440FX PMC write to PAM register 5a \\(TLB Flush\\)")
  expect("setting SMRAM control register to 0x4a")
  expect("PCI IRQ routing: PIRQA# set to 0x0b")
  expect("write: ELCR1 = 0x20")
  expect("write: ELCR2 = 0x08")
  expect("write: CPU reset register = 0x04")
  expect("Reset\\(SOFTWARE\\) called")
endif()
