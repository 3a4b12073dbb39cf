# Builds the guest images from Debian's packages once per build folder.
#   cmake -DSCRIPT=build-guests.sh -DIMAGES=folder [-DARCH=amd64] -P build_images.cmake
# With ARCH=amd64 the folder also gets the amd64 kernel's images.
set(flags "")
set(marker ${IMAGES}/firmware/bios.bin)
if(ARCH STREQUAL "amd64")
  set(flags --amd64)
  set(marker ${IMAGES}/linux-amd64-grub.iso)
endif()
if(EXISTS ${IMAGES}/SHA256SUMS AND EXISTS ${marker})
  message("guest images are in ${IMAGES}")
  return()
endif()
if(NOT SCRIPT OR NOT EXISTS ${SCRIPT})
  message("SKIP: the guest image builder is not on this machine")
  return()
endif()
execute_process(COMMAND bash ${SCRIPT} ${flags} ${IMAGES} RESULT_VARIABLE code OUTPUT_VARIABLE out
                ERROR_VARIABLE err TIMEOUT 1200)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "building the guest images failed (${code}):\n${out}\n${err}")
endif()
message("${out}")
