# Saves a running machine (the counting guest) with the state saver, then restores it in a
# new process of the built program:
#   resume:  the restored run prints exactly the lines the saved run had not printed yet,
#            and ends through the shutdown port;
#   hostile: the same folder with the RAM side file renamed to a path outside the folder
#            is refused, and the guest never runs;
#   fatal_info: the folder's log options make CTRL's infos fatal, which no directive
#            accepts: that action is refused and the run resumes as it would;
#   short_ram, empty_ram, empty_cpu: the RAM side file cut to 1,000 or 0 bytes, the CPU's
#            list file emptied: refused before anything is stored, the guest never runs;
#   bad_mapping, bad_flag, long_side: a RAM block mapped to no storage, a PIC flag given
#            2, the floppy's buffer file a byte too long: refused the same way;
#   spin_timer: an active continuous virtual timer with period 0, which would keep the
#            clock from moving on: refused the same way;
#   vt_next_zero, vt_due_before, vt_time_zero: the virtual timers' distance to their
#            next event 0, every timer due at 0 (before the table's next event), the
#            table's time 0 (behind the virtual clock): each would hold the clock in a
#            loop for ever, and each is refused, naming its field;
#   clock_countdown: the PC system's countdown 0: refused the same way.
#   full_disk: the save runs where files cannot grow past 20 MB, which the backup of the
#            machine's 32 MB disk needs: the save fails, and leaves nothing a restore takes.
#   damaged_backup: the machine's disk has changed since the save and the state's backup
#            of it is cut to 1,000 bytes: the restore refuses it (and may go on), and the
#            disk keeps every byte it had.
#   other_folder: the machine's ROM and disk named relative to the saving folder; the
#            restore runs in another folder, names the state relative to it, and goes on.
#   usb_logopts: a UHCI controller with a mouse and a hub (with a tablet), whose modules
#            the machine's reset makes. The configuration's log directive for the hub
#            reaches it; the folder's log options for the mouse and the hub are changed,
#            the restored machine, saved again, holds those options, and no restore
#            reports a log module missing.
#   cmake -DSAVER=path -DPROG=path -DROM=file -DWORK=folder -DMODE=resume|hostile|fatal_info|
#         short_ram|empty_ram|empty_cpu|bad_mapping|bad_flag|long_side|spin_timer|vt_next_zero|vt_due_before|vt_time_zero|
#         clock_countdown|full_disk|damaged_backup|usb_logopts|other_folder
#         [-DEXTRA=config-line]
#         -P run_save_restore.cmake
cmake_policy(SET CMP0054 NEW)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/state)
set(rom_file ${ROM})
if(MODE STREQUAL "other_folder")
  file(COPY_FILE ${ROM} ${WORK}/guest.bin)
  set(rom_file guest.bin)
endif()
file(WRITE ${WORK}/guest.rc
     "romimage: file=\"${rom_file}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
     "port_e9_hack: enabled=1\nlog: log.txt\n${EXTRA}\n")
if(MODE MATCHES "^(full_disk|damaged_backup|other_folder)$")
  file(APPEND ${WORK}/guest.rc "ata0-master: type=disk, path=disk.img, mode=flat\n")
  execute_process(COMMAND truncate -s 32M ${WORK}/disk.img)
endif()
if(MODE STREQUAL "usb_logopts")
  file(APPEND ${WORK}/guest.rc "pci: enabled=1, chipset=i440fx\nplugin_ctrl: usb_uhci=1\n"
       "usb_uhci: enabled=1, port1=mouse, port2=hub:2, options2=\"port1:tablet\"\n"
       "error: usb_hub=ignore\n")
endif()
if(MODE STREQUAL "damaged_backup")
  execute_process(COMMAND ${SAVER} state 150 -q -f guest.rc
                  WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE saved_out ERROR_VARIABLE saved_err RESULT_VARIABLE code TIMEOUT 60)
  set(backup ${WORK}/state/hard_drive.0.drive0.image)
  if(NOT code EQUAL 0 OR NOT EXISTS ${backup})
    message(FATAL_ERROR "the state was not saved with its disk backup (${code}):\n${saved_err}")
  endif()
  # What the disk holds now differs from the backup in its first sector.
  file(WRITE ${WORK}/sector.txt "written after the save")
  execute_process(COMMAND dd if=${WORK}/sector.txt of=${WORK}/disk.img conv=notrunc status=none)
  execute_process(COMMAND truncate -s 1000 ${backup})
  file(SHA256 ${WORK}/disk.img before)
  execute_process(COMMAND ${PROG} -r state WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 60)
  file(SHA256 ${WORK}/disk.img after)
  file(READ ${WORK}/log.txt log)
  file(GLOB left ${WORK}/kelvo-restore-*)
  if(NOT before STREQUAL after OR left OR NOT log MATCHES "image backup '[^']*hard_drive.0.drive0.image' refused")
    message(FATAL_ERROR "the damaged backup reached the disk (${code}):\n${out}\n${err}\n--- log:\n${log}")
  endif()
  return()
endif()
if(MODE STREQUAL "full_disk")
  # A write past the limit fails with EFBIG once the signal it raises is ignored.
  execute_process(COMMAND sh -c "trap '' XFSZ; exec prlimit --fsize=20000000 -- \"$@\"" sh
                          ${SAVER} state 150 -q -f guest.rc
                  WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE saved_out ERROR_VARIABLE saved_err RESULT_VARIABLE code TIMEOUT 60)
  file(READ ${WORK}/log.txt log)
  if(code EQUAL 0 OR NOT log MATCHES "'kelvo.hard_drive.0.drive0.image' could not be saved")
    message(FATAL_ERROR "the save answered success without the disk's backup (${code}):\n${saved_err}\n--- log:\n${log}")
  endif()
  execute_process(COMMAND ${PROG} -r state WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 60)
  if(code EQUAL 0 OR out MATCHES "n=[0-9a-f]")
    message(FATAL_ERROR "the folder of a failed save was restored (${code}):\n${out}\n${err}")
  endif()
  return()
endif()
execute_process(COMMAND ${SAVER} state 150 -q -f guest.rc
                WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE saved_out ERROR_VARIABLE saved_err RESULT_VARIABLE code TIMEOUT 60)
if(NOT code EQUAL 0 OR NOT EXISTS ${WORK}/state/cpu0 OR NOT EXISTS ${WORK}/state/memory.ram)
  message(FATAL_ERROR "the state was not saved (${code}):\n${saved_err}")
endif()
if(EXTRA MATCHES "count=2" AND NOT EXISTS ${WORK}/state/cpu1)
  message(FATAL_ERROR "the second CPU's state was not saved")
endif()

# The guest's lines in a program's output, one "n=xxxx" per list entry.
function(guest_lines text out)
  string(REGEX MATCHALL "n=[0-9a-f][0-9a-f][0-9a-f][0-9a-f]\n" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()
guest_lines("${saved_out}" before)
list(LENGTH before n_before)
if(n_before LESS 1 OR n_before GREATER 62)
  message(FATAL_ERROR "the save did not fall in the middle of the run (${n_before} lines):\n${saved_out}")
endif()

# A saved state file changed where `pattern` matches: each match (whose first
# group is kept) takes `value`.
function(edit_state_file file pattern value)
  file(READ ${WORK}/state/${file} text)
  string(REGEX REPLACE "${pattern}" "\\1${value}" edited "${text}")
  if(edited STREQUAL text)
    message(FATAL_ERROR "no ${pattern} to change in ${file}:\n${text}")
  endif()
  file(WRITE ${WORK}/state/${file} "${edited}")
endfunction()

set(folder state)
set(restore_dir ${WORK})
set(refusal "")
if(MODE STREQUAL "other_folder")
  file(MAKE_DIRECTORY ${WORK}/elsewhere)
  set(restore_dir ${WORK}/elsewhere)
  set(folder ../state)
elseif(MODE STREQUAL "hostile")
  file(COPY ${WORK}/state/ DESTINATION ${WORK}/hostile)
  file(WRITE ${WORK}/outside.bin "not guest memory")
  file(READ ${WORK}/hostile/memory text)
  string(REPLACE "ram = memory.ram" "ram = ../outside.bin" text "${text}")
  file(WRITE ${WORK}/hostile/memory "${text}")
  set(folder hostile)
  set(refusal "side file '../outside.bin' refused")
elseif(MODE STREQUAL "short_ram" OR MODE STREQUAL "empty_ram")
  if(MODE STREQUAL "short_ram")
    set(size 1000)
  else()
    set(size 0)
  endif()
  execute_process(COMMAND truncate -s ${size} ${WORK}/state/memory.ram RESULT_VARIABLE cut)
  if(NOT cut EQUAL 0)
    message(FATAL_ERROR "cannot cut memory.ram")
  endif()
  set(refusal "the saved RAM holds [0-9]+ bytes, short of the [0-9]+ that its mapping names")
elseif(MODE STREQUAL "empty_cpu")
  file(WRITE ${WORK}/state/cpu0 "")
  set(refusal "cpu0 holds no state for 'cpu0'")
elseif(MODE STREQUAL "spin_timer")
  file(READ ${WORK}/state/virt_timer text)
  string(REGEX REPLACE "period = [0-9]+" "period = 0" text "${text}")
  file(WRITE ${WORK}/state/virt_timer "${text}")
  set(refusal "restored virtual timer [0-9]+ is active and continuous with period 0")
elseif(MODE MATCHES "^vt_|^clock_countdown$")
  # One field of one file: its pattern, what it becomes, and the refusal that names it.
  set(file virt_timer)
  if(MODE STREQUAL "vt_next_zero")
    set(field "virtual_next_event_time")
    set(refusal "restored virt_timer.virtual_next_event_time = 0 is no distance to a next event")
  elseif(MODE STREQUAL "vt_due_before")
    set(field "timeToFire")
    set(refusal "restored virtual timer 0 is due at 0, before the table's next event")
  elseif(MODE STREQUAL "vt_time_zero")
    set(field "current_timers_time")
    set(refusal "restored virt_timer.current_timers_time = 0 lies behind current_virtual_time")
  else()
    set(file pc_system)
    set(field "currCountdown")
    set(refusal "restored pc_system.currCountdown = 0 is no countdown of its period")
  endif()
  edit_state_file(${file} "( ${field} = )[0-9]+" 0)
elseif(MODE STREQUAL "bad_mapping" OR MODE STREQUAL "bad_flag")
  # A value outside what its field holds: a block mapping that names no storage (it
  # must not read as "not allocated" and drop the block), a flag that is no flag.
  if(MODE STREQUAL "bad_mapping")
    set(file memory)
    set(pattern "( blk1 = )-?[0-9]+")
    set(value "-2147483648")
    set(refusal "the saved mapping of block 1 is -2147483648, which names no storage")
  else()
    set(file pic)
    set(pattern "( INT = )[a-z]+")
    set(value "2")
    set(refusal "'2' for 'INT' is neither true nor false")
  endif()
  edit_state_file(${file} "${pattern}" "${value}")
elseif(MODE STREQUAL "long_side")
  # A device's side file one byte longer than its block.
  file(APPEND ${WORK}/state/floppy.buffer "x")
  set(refusal "floppy.buffer' holds 513 bytes, but its block 'buffer' has 512")
elseif(MODE STREQUAL "fatal_info")
  file(READ ${WORK}/state/logopts text)
  string(REGEX REPLACE "(CTRL: DEBUG=[a-z]+, )INFO=[a-z]+" "\\1INFO=fatal" edited "${text}")
  if(edited STREQUAL text)
    message(FATAL_ERROR "no CTRL line in the log options:\n${text}")
  endif()
  file(WRITE ${WORK}/state/logopts "${edited}")
elseif(MODE STREQUAL "usb_logopts")
  # The hub's errors ignored by the configuration. The mouse's errors ignored (the
  # first USBHI line: the tablet keeps its own), the hub's infos ignored.
  set(mouse "USBHI: DEBUG=ignore, INFO=report, ERROR=ignore, PANIC=ask\n")
  set(hub "USBHB: DEBUG=ignore, INFO=ignore, ERROR=ignore, PANIC=ask\n")
  set(tablet "USBHI: DEBUG=ignore, INFO=report, ERROR=report, PANIC=ask\n")
  set(hub_was "USBHB: DEBUG=ignore, INFO=report, ERROR=ignore, PANIC=ask\n")
  file(READ ${WORK}/state/logopts text)
  string(FIND "${text}" "${tablet}${hub_was}${tablet}" at)
  if(at LESS 0)
    message(FATAL_ERROR "no USB lines to change in the log options:\n${text}")
  endif()
  string(REPLACE "${tablet}${hub_was}${tablet}" "${mouse}${hub}${tablet}" edited "${text}")
  file(WRITE ${WORK}/state/logopts "${edited}")
  file(MAKE_DIRECTORY ${WORK}/again)
  execute_process(COMMAND ${SAVER} again 1 -q -r state
                  WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                  OUTPUT_VARIABLE again_out ERROR_VARIABLE again_err RESULT_VARIABLE code TIMEOUT 60)
  file(READ ${WORK}/log.txt log)
  set(again "")
  if(EXISTS ${WORK}/again/logopts)
    file(READ ${WORK}/again/logopts again)
  endif()
  string(FIND "${again}" "${mouse}${hub}${tablet}" at)
  if(NOT code EQUAL 0 OR at LESS 0 OR log MATCHES "log module '[^']*' not found")
    message(FATAL_ERROR "the restored USB modules lost their log options (${code}):\n${again_err}\n"
                        "--- saved again:\n${again}\n--- log:\n${log}")
  endif()
endif()
execute_process(COMMAND ${PROG} -r ${folder}
                WORKING_DIRECTORY ${restore_dir} INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 60)
set(log "")
if(EXISTS ${WORK}/log.txt)
  file(READ ${WORK}/log.txt log)
endif()
guest_lines("${out}" after)

if(refusal)
  if(after OR code EQUAL 0 OR NOT log MATCHES "${refusal}")
    message(FATAL_ERROR "the ${MODE} folder was not refused (${code}):\n${out}\n${err}\n--- log:\n${log}")
  endif()
  return()
endif()

if(log MATCHES "restore_logopts\\(\\): log module '[^']*' not found")
  message(FATAL_ERROR "the restore missed a log module the machine has:\n${log}")
endif()
if(MODE STREQUAL "fatal_info" AND NOT log MATCHES "log action 'INFO=fatal' refused for '\\[CTRL \\]'")
  message(FATAL_ERROR "the fatal info action was not refused (${code}):\n${out}\n${err}\n--- log:\n${log}")
endif()
set(want "")
foreach(n RANGE 0 63)
  math(EXPR v "0x10000 + ${n}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING ${v} 3 4 digits)
  string(APPEND want "n=${digits}\n")
endforeach()
string(REPLACE ";" "" got "${before}${after}")
if(NOT code EQUAL 0 OR NOT got STREQUAL want OR NOT log MATCHES "Shutdown port: shutdown requested")
  message(FATAL_ERROR "the restored run did not go on where the saved one stopped (${code}):\n"
                      "--- saved run:\n${saved_out}\n--- restored run:\n${out}\n${err}\n--- log:\n${log}")
endif()
