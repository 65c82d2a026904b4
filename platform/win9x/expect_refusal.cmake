# cmake -DCHECK=<command|args...> -DEXPECTED=<regex> -P expect_refusal.cmake
# Passes when the command fails (exit status not 0) and its output matches EXPECTED: the check
# refused the image, for the planted reason.
string(REPLACE "|" ";" command "${CHECK}")
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the check accepted an image with a planted fault")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECTED}")
  message(FATAL_ERROR "the check refused the image, but not for the planted fault: expected /${EXPECTED}/")
endif()
