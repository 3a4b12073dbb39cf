# Writes the header that names this build (version, source revision, build type), at
# every build, so that a program built after a commit names that commit. The header is
# rewritten only when its text changes, and only what includes it is compiled again.
#   cmake -DSOURCE=dir -DOUT=file -DKV_VERSION_TEXT=text -DKV_BUILD_TYPE=type -P build_info.cmake
execute_process(COMMAND git -C ${SOURCE} describe --always --dirty --abbrev=7 --exclude=*
                OUTPUT_VARIABLE KV_GIT_REV OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR KV_GIT_REV STREQUAL "")
  set(KV_GIT_REV "unknown revision")
endif()
if(NOT KV_BUILD_TYPE)
  set(KV_BUILD_TYPE "no build type")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kv_build_info.h.in ${OUT} @ONLY)
