# Installs the build into WORK/prefix and checks what the installation holds and does.
#   cmake -DBUILD=build-folder -DWORK=folder -DIMAGES=guest-images -P run_install.cmake
function(fail why)
  message(FATAL_ERROR "${why}")
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  fail("cmake --install failed (${code}):\n${out}\n${err}")
endif()
set(share ${prefix}/share/kelvo)
foreach(file bin/kelvo bin/kelvodbg share/kelvo/kelvorc.txt share/kelvo/keymaps/x11-pc-us.map
        share/kelvo/keymaps/x11-pc-de.map share/man/man1/kelvo.1 share/man/man1/kelvodbg.1
        share/doc/kelvo/configuration.md)
  if(NOT EXISTS ${prefix}/${file})
    fail("the installation has no ${file}:\n${out}")
  endif()
endforeach()
foreach(link BIOS-kelvo-latest VGABIOS-kelvo-latest VGABIOS-kelvo-cirrus)
  if(NOT IS_SYMLINK ${share}/${link} OR NOT EXISTS ${share}/${link})
    fail("${share}/${link} is no link to an existing firmware image")
  endif()
endforeach()

# The manual pages are well-formed.
find_program(GROFF groff)
if(GROFF)
  foreach(page kelvo kelvodbg)
    execute_process(COMMAND ${GROFF} -man -ww -z ${prefix}/share/man/man1/${page}.1
                    ERROR_VARIABLE warnings RESULT_VARIABLE code)
    if(NOT code EQUAL 0 OR warnings)
      fail("${page}.1 does not format cleanly:\n${warnings}")
    endif()
  endforeach()
endif()

# Each program names itself on one line and ends.
foreach(prog kelvo kelvodbg)
  execute_process(COMMAND ${prefix}/bin/${prog} --version OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE code)
  if(NOT code EQUAL 0 OR err OR NOT out MATCHES "^${prog} [0-9.]+ \\(git revision [^,]+, [^,]+, [^)]+\\)\n$")
    fail("${prog} --version gave status ${code}, \"${out}\" and \"${err}\"")
  endif()
endforeach()

# From a folder without a configuration, the installed program takes the shipped default
# machine, firmware and keymap: a floppy that powers off through APM. The remote frame
# buffer (which starts without a viewer) stands in for the window, which this test may
# have no display for; it reads the keymap as the window does.
if(NOT EXISTS ${IMAGES}/floppy-syslinux.img)
  message("SKIP: no guest images in ${IMAGES}")
  return()
endif()
file(MAKE_DIRECTORY ${WORK}/elsewhere)
execute_process(COMMAND ${prefix}/bin/kelvo -q -log log.txt
                        "floppya: 1_44=${IMAGES}/floppy-syslinux.img, status=inserted, write_protected=1"
                        "boot: floppy" "display_library: rfb"
                WORKING_DIRECTORY ${WORK}/elsewhere INPUT_FILE /dev/null OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE code TIMEOUT 300)
file(READ ${WORK}/elsewhere/log.txt log)
if(NOT code EQUAL 0)
  fail("the installed kelvo ended with ${code}:\n${out}\n${err}\n${log}")
endif()
# The messages before the log file opens go to the console.
foreach(want "reading configuration from ${share}/kelvorc.txt" "rom at 0xfffe0000/131072 ('${share}/BIOS-kelvo-latest')"
        "Loading keymap from '${share}/keymaps/x11-pc-us.map'" "ACPI control: soft power off")
  string(FIND "${out}${err}${log}" "${want}" at)
  if(at LESS 0)
    fail("the installed kelvo did not say \"${want}\":\n${out}\n${err}\n${log}")
  endif()
endforeach()
message("installed into ${prefix}: programs, manual pages, ${share}; the default machine powered off")
