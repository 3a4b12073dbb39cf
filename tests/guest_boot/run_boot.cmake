# Boots a real guest image in a whole machine and checks what the guest showed.
#   cmake -DPROG=kelvo -DSNAP=snapshot-harness -DIMAGES=folder -DWORK=folder -DCASE=name
#         [-DMODEL=cpu-model] [-DSTRICT_MSRS=1] -P run_boot.cmake
# The cases that end with a power-off run the program itself, with the guest's serial line
# in com1.out; the cases that stop at a prompt run the snapshot harness for a fixed number
# of emulated ticks and read the text screen it saved.
if(NOT EXISTS ${IMAGES}/firmware/bios.bin OR (CASE MATCHES "amd64" AND NOT EXISTS ${IMAGES}/linux-amd64-grub.iso))
  message("SKIP: no guest images in ${IMAGES}")
  return()
endif()
# MODELS: the same boot once per CPU model, each in a folder of its own.
if(MODELS AND NOT MODEL)
  foreach(model ${MODELS})
    execute_process(COMMAND ${CMAKE_COMMAND} -DPROG=${PROG} -DSNAP=${SNAP} -DIMAGES=${IMAGES} -DCASE=${CASE}
                            -DMODEL=${model} -DWORK=${WORK}/${model} -P ${CMAKE_CURRENT_LIST_FILE}
                    RESULT_VARIABLE code)
    if(NOT code EQUAL 0)
      message(FATAL_ERROR "the boot with cpu model ${model} failed")
    endif()
  endforeach()
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(machine "romimage: file=${IMAGES}/firmware/bios.bin\n")
string(APPEND machine "vgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n")
string(APPEND machine "megs: 128\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n")
string(APPEND machine "display_library: nogui\ncom1: enabled=1, mode=file, dev=com1.out\n")
string(APPEND machine "info: action=ignore\n")
# The images are shared by every boot, and boots run at the same time: an image that one
# machine writes is locked against all others, so each machine keeps its writes to itself
# (a volatile disk, a write-protected floppy).
set(screen "")
set(serial "")
set(lines "")
if(CASE STREQUAL "grub_cd_menu")
  string(APPEND machine "ata0-slave: type=cdrom, path=${IMAGES}/linux-i386-grub.iso, status=inserted\nboot: cdrom\n")
  # The menu's timeout is 0: GRUB names the entry it boots and loads the kernel.
  set(ticks 60000000)
  set(screen "Booting `kelvo guest: Linux i386'")
elseif(CASE STREQUAL "syslinux_hdd_prompt")
  string(APPEND machine "ata0-master: type=disk, path=${IMAGES}/linux-i386-hdd.img, mode=volatile\nboot: disk\n")
  set(ticks 40000000)
  set(screen "SYSLINUX 6.04")
elseif(CASE STREQUAL "syslinux_hdd_included_machine")
  # A shared machine with a CD as its first drive, included by a file that sets its own
  # disk there: the disk replaces the CD's line whole and boots.
  file(WRITE ${WORK}/shared.rc "${machine}ata0-master: type=cdrom, path=${IMAGES}/linux-i386-grub.iso, status=inserted\nboot: cdrom\n")
  set(machine "#include shared.rc\nata0-master: type=disk, path=${IMAGES}/linux-i386-hdd.img, mode=volatile\nboot: disk\n")
  set(ticks 40000000)
  set(screen "SYSLINUX 6.04")
elseif(CASE STREQUAL "syslinux_floppy_menu")
  # The menu shows on the serial line too; its default entry powers off through APM.
  string(APPEND machine "floppya: 1_44=${IMAGES}/floppy-syslinux.img, status=inserted, write_protected=1\nboot: floppy\n")
  set(serial "KELVO-FLOPPY-BOOTED")
elseif(CASE STREQUAL "memtest_cd")
  # Debian's own memtest86+ CD (a floppy image behind El Torito) to its running tests.
  string(APPEND machine "ata0-slave: type=cdrom, path=${IMAGES}/memtest86+ia32.iso, status=inserted\nboot: cdrom\n")
  set(ticks 200000000)
  set(screen "Status: Testing")
elseif(CASE STREQUAL "linux_grub_cd")
  string(APPEND machine "ata0-slave: type=cdrom, path=${IMAGES}/linux-i386-grub.iso, status=inserted\nboot: cdrom\n")
  set(serial "KELVO-GUEST-BOOTED")
  if(MODEL)
    string(APPEND machine "cpu: model=${MODEL}\n")
  endif()
elseif(CASE STREQUAL "linux_isolinux_cd")
  string(APPEND machine "ata0-slave: type=cdrom, path=${IMAGES}/linux-i386-isolinux.iso, status=inserted\nboot: cdrom\n")
  set(serial "KELVO-GUEST-BOOTED")
elseif(CASE STREQUAL "linux_amd64_grub_cd")
  # Debian's amd64 kernel in kelvodbg, with the CPU model that MODEL names, to its
  # power-off.
  string(APPEND machine "ata0-slave: type=cdrom, path=${IMAGES}/linux-amd64-grub.iso, status=inserted\nboot: cdrom\n")
  string(APPEND machine "cpu: model=${MODEL}\n")
  set(serial "KELVO-GUEST-POWEROFF")
elseif(CASE STREQUAL "linux_shipped_default")
  # The machine shipped with the program (found where no kelvorc is), with the CD and
  # its boot order given on the command line as a new user gives them. Without a
  # window system it runs without a display.
  set(lines "ata0-master: type=cdrom, path=${IMAGES}/linux-i386-grub.iso, status=inserted" "boot: cdrom"
            "com1: enabled=1, mode=file, dev=com1.out")
  set(serial "KELVO-GUEST-BOOTED")
elseif(CASE STREQUAL "linux_syslinux_hdd")
  string(APPEND machine "ata0-master: type=disk, path=${IMAGES}/linux-i386-hdd.img, mode=volatile\nboot: disk\n")
  set(serial "KELVO-GUEST-BOOTED")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
if(CASE MATCHES "^linux_")
  # The guest clock near kelvo's own speed, as tools/linux-cd.rc has it.
  string(APPEND machine "cpu: ips=75000000\n")
endif()
# STRICT_MSRS: unknown MSRs fault, and the kernel must meet none it did not probe for.
if(STRICT_MSRS)
  string(APPEND machine "cpu: ignore_bad_msrs=0\n")
endif()
file(WRITE ${WORK}/boot.rc "${machine}")

string(TIMESTAMP started "%s")
if(screen)
  execute_process(COMMAND ${SNAP} ${ticks} -q -f boot.rc -log log.txt
                  WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 1200)
elseif(lines)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
                          ${PROG} -q -log log.txt ${lines}
                  WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 1200)
else()
  execute_process(COMMAND ${PROG} -q -f boot.rc -log log.txt
                  WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 1200)
endif()
string(TIMESTAMP ended "%s")
math(EXPR seconds "${ended} - ${started}")
message("${CASE}: ${seconds} s wall time, exit ${code}")

set(log "")
if(EXISTS ${WORK}/log.txt)
  file(STRINGS ${WORK}/log.txt log_lines REGEX "[0-9]+[ep]\\[")
  string(JOIN "\n" log ${log_lines})
endif()
if(screen)
  if(NOT EXISTS ${WORK}/snapshot.txt)
    message(FATAL_ERROR "no snapshot.txt (exit ${code})\nstderr:\n${err}\nerrors in the log:\n${log}")
  endif()
  file(READ ${WORK}/snapshot.txt text)
  string(FIND "${text}" "${screen}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the screen does not show \"${screen}\":\n${text}\nerrors in the log:\n${log}")
  endif()
  message("${text}")
else()
  set(console "")
  if(EXISTS ${WORK}/com1.out)
    file(READ ${WORK}/com1.out console)
  endif()
  message("${console}")
  string(FIND "${console}" "${serial}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the serial line does not show \"${serial}\" (exit ${code})\nerrors in the log:\n${log}")
  endif()
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "the guest powered off but the program ended with ${code}")
  endif()
  if(STRICT_MSRS AND console MATCHES "unchecked MSR access error")
    message(FATAL_ERROR "the kernel met an MSR the CPU model should have")
  endif()
  # A normal boot to its power-off leaves no error or panic line but the kernel's probes
  # of model-specific registers the CPU model does not have (answered as unknown ones,
  # the log folding repeats into one line).
  foreach(line ${log_lines})
    if(NOT line MATCHES "e\\[CPU0 \\] (repeated [0-9]+ more times: )?(RD|WR)MSR: Unknown register 0x[0-9a-f]+$")
      message(FATAL_ERROR "an unexpected error line in the boot's log:\n${line}\nall of them:\n${log}")
    endif()
  endforeach()
endif()
