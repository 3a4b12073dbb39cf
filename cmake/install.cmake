# What the programs read at run time, beside them in the build folder and under
# <prefix>/share/kelvo once installed: the default configuration (kelvorc.txt), the
# keymaps, and links named as the configuration's defaults to the firmware they use
# (Debian's SeaBIOS and its VGA BIOSes). The programs find the folder beside their own
# bin folder, so `cmake --install build --prefix P` works for any P.
include(GNUInstallDirs)

set(KV_FIRMWARE_LINKS "BIOS-kelvo-latest:bios.bin" "VGABIOS-kelvo-latest:vgabios-stdvga.bin"
                      "VGABIOS-kelvo-cirrus:vgabios-cirrus.bin")

# The build folder: links to the source tree's files and to the firmware.
foreach(pair ${KV_FIRMWARE_LINKS})
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 image)
  if(EXISTS ${KV_SEABIOS_DIR}/${image})
    file(CREATE_LINK ${KV_SEABIOS_DIR}/${image} ${CMAKE_BINARY_DIR}/${name} SYMBOLIC)
  endif()
endforeach()
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/kelvorc.txt ${CMAKE_BINARY_DIR}/kelvorc.txt SYMBOLIC)
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/share/keymaps ${CMAKE_BINARY_DIR}/keymaps SYMBOLIC)

# The installation.
set(KV_SHARE_DESTINATION ${CMAKE_INSTALL_DATADIR}/kelvo)
install(TARGETS kelvo kelvodbg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/kelvorc.txt DESTINATION ${KV_SHARE_DESTINATION})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/share/keymaps/ DESTINATION ${KV_SHARE_DESTINATION}/keymaps
        FILES_MATCHING PATTERN "*.map")
install(FILES ${CMAKE_SOURCE_DIR}/docs/kelvo.1 ${CMAKE_SOURCE_DIR}/docs/kelvodbg.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The configuration reference that the manual page and --help send the reader to.
install(FILES ${CMAKE_SOURCE_DIR}/docs/configuration.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The firmware stays where its package put it: the links are made at install time, in
# the prefix the installation is given.
install(CODE "
  set(share \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KV_SHARE_DESTINATION}\")
  foreach(pair ${KV_FIRMWARE_LINKS})
    string(REPLACE \":\" \";\" pair \"\${pair}\")
    list(GET pair 0 name)
    list(GET pair 1 image)
    if(EXISTS \"${KV_SEABIOS_DIR}/\${image}\")
      message(STATUS \"Installing: \${share}/\${name} -> ${KV_SEABIOS_DIR}/\${image}\")
      file(CREATE_LINK \"${KV_SEABIOS_DIR}/\${image}\" \"\${share}/\${name}\" SYMBOLIC)
    else()
      message(WARNING \"no ${KV_SEABIOS_DIR}/\${image}: install Debian's seabios package for \${name}\")
    endif()
  endforeach()
")
