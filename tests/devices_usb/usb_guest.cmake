# What the Linux guest runs of this folder share: the checks that report SKIP, the
# guest's own programs and CD, the machine's configuration, and the reading of the
# serial line and of the USB models' errors. Included by the run_*_guest.cmake scripts.

# Reports SKIP and ends the script without the guest images, the CD maker or, when
# asked for, xorriso.
macro(usb_guest_require)
  if(NOT EXISTS ${IMAGES}/linux-i386/vmlinuz OR NOT MAKER OR NOT EXISTS ${MAKER})
    message("SKIP: no guest images or no CD maker")
    return()
  endif()
  if("${ARGN}" MATCHES "xorriso")
    find_program(XORRISO xorriso)
    if(NOT XORRISO)
      message("SKIP: no xorriso")
      return()
    endif()
  endif()
endmacro()

# A static i386 program of the guest (OUTPUT from SOURCE); SKIP without the library.
macro(usb_guest_compile output source)
  execute_process(COMMAND ${CC} -O2 -m32 -static -o ${output} ${source} RESULT_VARIABLE code ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message("SKIP: no static i386 build here (gcc-multilib):\n${err}")
    return()
  endif()
endmacro()

# Installs the guest's script SCRIPT as /extra/run of the extra folder, executable.
function(usb_guest_run_script script extra)
  get_filename_component(name ${script} NAME)
  file(COPY ${script} DESTINATION ${extra}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  if(NOT name STREQUAL "run")
    file(RENAME ${extra}/${name} ${extra}/run)
  endif()
endfunction()

# Runs a shell command in WORK that makes media; any failure ends the test.
function(usb_guest_shell command)
  execute_process(COMMAND sh -c "${command}" WORKING_DIRECTORY ${WORK} RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "could not make the media")
  endif()
endfunction()

# An ISO image of FOLDER, as the USB CD-ROM's medium.
function(usb_guest_iso folder iso)
  execute_process(COMMAND ${XORRISO} -as mkisofs -quiet -o ${iso} ${folder} RESULT_VARIABLE code
                  ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "xorriso failed (${code}):\n${err}")
  endif()
endfunction()

# The probe CD with the kernel MODULES and the ARGN arguments of the maker (--extra DIR).
function(usb_guest_make_cd cd modules)
  execute_process(COMMAND bash ${MAKER} --probe --modules "${modules}" ${ARGN} ${IMAGES} ${cd}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "the CD maker failed (${code}):\n${out}\n${err}")
  endif()
endfunction()

# The machine: MEGS of memory, the CD booted from, the serial line into com1.out, and the
# USB lines of the configuration (ARGN, each ending in a newline).
function(usb_guest_write_rc rc megs cd)
  string(JOIN "" usb ${ARGN})
  file(WRITE ${rc}
    "romimage: file=${IMAGES}/firmware/bios.bin\n"
    "vgaromimage: file=${IMAGES}/firmware/vgabios-stdvga.bin\n"
    "megs: ${megs}\nvga: extension=vbe\npci: enabled=1, chipset=i440fx, slot1=pcivga\n"
    "display_library: nogui\ncom1: enabled=1, mode=file, dev=com1.out\ninfo: action=ignore\n"
    "cpu: ips=75000000\n"
    "ata0-slave: type=cdrom, path=${cd}, status=inserted\nboot: cdrom\n"
    "${usb}")
endfunction()

# The serial line of the run in FOLDER into `console`, and the errors and panics of the
# log modules TAGS (a regex alternative) and of a restore's log options into `log`, less
# the lines matching EXCLUDE.
function(usb_guest_results folder tags exclude)
  set(console "")
  if(EXISTS ${folder}/com1.out)
    file(READ ${folder}/com1.out console)
  endif()
  set(log "")
  if(EXISTS ${folder}/log.txt)
    file(STRINGS ${folder}/log.txt log_lines REGEX "[0-9]+[ep]\\[(${tags})|restore_logopts\\(\\)")
    if(exclude)
      list(FILTER log_lines EXCLUDE REGEX "${exclude}")
    endif()
    string(JOIN "\n" log ${log_lines})
  endif()
  set(console "${console}" PARENT_SCOPE)
  set(log "${log}" PARENT_SCOPE)
endfunction()

# Every line of ARGN must be on the serial line `console` of a run that ended with CODE.
function(usb_guest_expect code)
  foreach(expected ${ARGN})
    string(FIND "${console}" "${expected}" at)
    if(at LESS 0)
      message(FATAL_ERROR "the serial line lacks \"${expected}\" (exit ${code}):\n${console}\nUSB errors:\n${log}")
    endif()
  endforeach()
endfunction()

# The run logged no USB error, and the program ended as the guest powered off.
function(usb_guest_clean_end code)
  if(log)
    message(FATAL_ERROR "the USB models logged errors:\n${log}")
  endif()
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "the guest powered off but the program ended with ${code}")
  endif()
endfunction()
