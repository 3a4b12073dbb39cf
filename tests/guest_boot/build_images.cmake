# Makes the guest images from Debian's packages once per build folder.
#   cmake -DSCRIPT=build-guests.sh -DIMAGES=folder [-DARCH=amd64] [-DSEED=folder]
#         -P build_images.cmake
# With ARCH=amd64 the folder also gets the amd64 kernel's images. SEED names a folder of
# images made before, whose downloaded packages serve again rather than being fetched twice.
set(flags "")
# The marker is the newest kind of image: a folder made by an older builder is made again.
set(marker ${IMAGES}/linux-i386-shell.iso)
if(ARCH STREQUAL "amd64")
  set(flags --amd64)
  set(marker ${IMAGES}/linux-amd64-shell.iso)
endif()
if(EXISTS ${IMAGES}/SHA256SUMS AND EXISTS ${marker})
  message("guest images are in ${IMAGES}")
  return()
endif()
if(NOT SCRIPT OR NOT EXISTS ${SCRIPT})
  message(FATAL_ERROR "the guest image builder ${SCRIPT} is not there")
endif()
if(SEED AND IS_DIRECTORY ${SEED}/.cache/debs)
  file(GLOB debs ${SEED}/.cache/debs/*.deb)
  file(MAKE_DIRECTORY ${IMAGES}/.cache/debs)
  foreach(deb ${debs})
    get_filename_component(name ${deb} NAME)
    if(NOT EXISTS ${IMAGES}/.cache/debs/${name})
      file(CREATE_LINK ${deb} ${IMAGES}/.cache/debs/${name} COPY_ON_ERROR)
    endif()
  endforeach()
endif()
execute_process(COMMAND bash ${SCRIPT} ${flags} ${IMAGES} RESULT_VARIABLE code OUTPUT_VARIABLE out
                ERROR_VARIABLE err TIMEOUT 1200)
if(code EQUAL 3)
  # The machine lacks what only root may add (a package, apt's i386 architecture).
  string(STRIP "${err}" why)
  message("SKIP: the guest images cannot be made here: ${why}")
  return()
endif()
if(NOT code EQUAL 0)
  message(FATAL_ERROR "making the guest images failed (${code}):\n${out}\n${err}")
endif()
message("${out}")
