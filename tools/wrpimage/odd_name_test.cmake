# cmake -DTOOL=wrpimage -DIMAGE=WRP2718.MPD -DSYMBOLS=WRP2718.MPD.dbg -DOBJDUMP=objdump -DWORK=folder -P odd_name_test.cmake
# A copy of the image under a name full of shell syntax is checked like the image itself, and
# nothing in its name is run: the disassembler gets the name as one argument.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(odd "${WORK}/a';touch planted;'$(touch planted2) b.mpd")
file(COPY_FILE "${IMAGE}" "${odd}")
execute_process(COMMAND ${TOOL} check "${odd}" --symbols ${SYMBOLS} --objdump ${OBJDUMP} WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(EXISTS ${WORK}/planted OR EXISTS ${WORK}/planted2)
  message(FATAL_ERROR "a command in the file name was run")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the copy of the image was not checked like the image")
endif()
file(REMOVE_RECURSE ${WORK})
