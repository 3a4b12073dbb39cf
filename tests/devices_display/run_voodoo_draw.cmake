# A bare-metal guest drives the 3D card and prints a hash of each scene it draws; the
# hashes must be those of the plain reference model.
#   cmake -DPROG=kelvo -DROM=voodoo_draw.bin -DSCRIPT=voodoo_draw.asm -DREF=voodoo_draw_ref.py
#         -DPYTHON=python3 -DWORK=folder -P run_voodoo_draw.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${PYTHON} ${REF} ${SCRIPT} OUTPUT_VARIABLE want RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the reference model failed:\n${err}")
endif()
file(WRITE ${WORK}/guest.rc
     "romimage: file=\"${ROM}\", address=0xf0000\nmegs: 32\ndisplay_library: nogui\n"
     "pci: enabled=1, chipset=i440fx, slot1=pcivga, slot2=voodoo\nplugin_ctrl: voodoo=1\n"
     "port_e9_hack: enabled=1\ncpu: reset_on_triple_fault=0\nlog: log.txt\n")
execute_process(COMMAND ${PROG} -q -f guest.rc WORKING_DIRECTORY ${WORK} INPUT_FILE /dev/null
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 120)
string(FIND "${out}" "${want}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the scenes differ from the reference (exit ${code}):\n${out}\n--- expected:\n${want}\n${err}")
endif()
