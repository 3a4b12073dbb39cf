# Makes the Linux test CD whose /extra/run reboots, from the shared guest images, once per
# build folder; without the images or the maker the tests that need it report SKIP.
#   cmake -DMAKER=make-guest-iso.sh -DIMAGES=folder -DEXTRA=folder -DOUT=file -P build_reboot_iso.cmake
if(NOT EXISTS ${IMAGES}/linux-i386/vmlinuz OR NOT MAKER OR NOT EXISTS ${MAKER})
  message("SKIP: no guest images or no CD maker")
  return()
endif()
if(EXISTS ${OUT})
  return()
endif()
execute_process(COMMAND bash ${MAKER} --extra ${EXTRA} ${IMAGES} ${OUT}.part
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the CD maker failed (${code}):\n${out}\n${err}")
endif()
file(RENAME ${OUT}.part ${OUT})
