# What the scripts that run Linux's KVM in kelvodbg share: Debian's amd64 kernel on a CD
# with kvm_intel and a program of ours built with the host's gcc -static, on a model with
# VMX and EPT. Included by -P scripts with PROG, IMAGES, ISO_TOOL, CC, SOURCE and WORK set.
include(${CMAKE_CURRENT_LIST_DIR}/../support/guest_cd_run.cmake)

# Builds SOURCE into WORK/extra/NAME once the amd64 guest images (and the further files of
# the image folder the arguments after NAME name) and the CD tool are there; otherwise
# reports SKIP and ends the script.
macro(kv_kvm_prepare NAME)
  set(missing "")
  foreach(file linux-amd64/vmlinuz firmware/bios.bin ${ARGN})
    if(NOT EXISTS ${IMAGES}/${file})
      set(missing "${missing} ${file}")
    endif()
  endforeach()
  if(missing)
    message("SKIP: no${missing} in the guest images at ${IMAGES}")
    return()
  endif()
  kv_need_guest_cd_tool()
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/extra)
  execute_process(COMMAND ${CC} -O2 -static -o ${WORK}/extra/${NAME} ${SOURCE} RESULT_VARIABLE code
                  ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message("SKIP: no static amd64 build of ${NAME} here:\n${err}")
    return()
  endif()
endmacro()

# Boots the CD whose WORK/extra/run is the shell script RUN, for at most TIMEOUT seconds,
# and fails unless the script ran to its end; sets serial, code and err in the caller, and
# printed to what the script printed.
function(kv_kvm_boot RUN TIMEOUT)
  file(WRITE ${WORK}/extra/run "${RUN}")
  file(CHMOD ${WORK}/extra/run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  # quiet and no crypto self-tests: the boot is most of the run's time.
  execute_process(COMMAND bash ${ISO_TOOL} --arch amd64 --modules kvm-intel --extra ${WORK}/extra
                          --append "quiet cryptomgr.notests" ${IMAGES} ${WORK}/kvm.iso
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "the guest CD was not made (${code}):\n${out}\n${err}")
  endif()
  kv_run_guest_cd(PROG ${PROG} WORK ${WORK} ISO ${WORK}/kvm.iso IMAGES ${IMAGES} MEGS 256
                  MACHINE "cpu: model=corei7_sandy_bridge_2600k, ips=75000000" TIMEOUT ${TIMEOUT} WATCH_PANIC)
  string(REGEX MATCH "KELVO-EXTRA-START[^\n]*\n(.*)KELVO-EXTRA-DONE" found "${serial}")
  if(NOT found)
    message(FATAL_ERROR "the guest did not run its script (exit ${code}):\n${serial}\n${err}")
  endif()
  set(printed "${CMAKE_MATCH_1}" PARENT_SCOPE)
  foreach(name serial code err)
    set(${name} "${${name}}" PARENT_SCOPE)
  endforeach()
endfunction()

# Fails if kelvodbg's log shows a panic.
macro(kv_kvm_check_log)
  file(READ ${WORK}/log.txt log)
  if(log MATCHES ">>PANIC<<")
    message(FATAL_ERROR "kelvodbg panicked:\n${log}")
  endif()
endmacro()
