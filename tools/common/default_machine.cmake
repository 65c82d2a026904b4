# Builds machines/default.json into the tools: wrp_embed_default_machine(JSON OUT) writes OUT, a
# source file whose tools::DefaultMachineText() returns the file's text. A missing file stops
# the configuration with a message that says which file and what it is for.
#
# Also runs as a script, for its own test:
#   cmake -DJSON=machines/default.json -DOUT=default_machine.cpp -P default_machine.cmake
set(WRP_DEFAULT_MACHINE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/default_machine.cpp.in)

function(wrp_embed_default_machine json_file out_file)
  if(NOT EXISTS "${json_file}" OR IS_DIRECTORY "${json_file}")
    message(FATAL_ERROR "the default machine description ${json_file} is missing: every tool builds it in as the "
                        "machine it boots without --machine (restore it: git checkout -- machines/default.json)")
  endif()
  file(READ "${json_file}" WRP_DEFAULT_MACHINE_TEXT)
  string(FIND "${WRP_DEFAULT_MACHINE_TEXT}" ")wrp_machine_json\"" closes)
  if(NOT closes EQUAL -1)
    message(FATAL_ERROR "the default machine description ${json_file} holds the text \")wrp_machine_json\"\", "
                        "which ends the string it is built into")
  endif()
  configure_file(${WRP_DEFAULT_MACHINE_TEMPLATE} ${out_file} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  wrp_embed_default_machine("${JSON}" "${OUT}")
endif()
