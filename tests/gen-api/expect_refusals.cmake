# Runs the generator built over the faulty fixture table and checks that it
# refuses with exit code 2, naming every fault, and writes nothing.
#   cmake -DGENERATOR=... -DTEMPLATE=... -DOUTPUT=... [-DEMULATOR=...] -P expect_refusals.cmake
# EMULATOR runs a generator built for another system (wine for Windows).
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${EMULATOR} ${GENERATOR} ${TEMPLATE} ${OUTPUT} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "exit code ${rc}, expected 2:\n${err}")
endif()
if(EXISTS ${OUTPUT})
  message(FATAL_ERROR "a refused table still wrote ${OUTPUT}")
endif()
foreach(expected
    "no ULMARA_DOC for row SetTime"
    "no ULMARA_FIELD_DOC for field udwClock of row SetTime"
    "no ULMARA_SENDS_DOC for request Poke"
    "no ULMARA_ANSWERED_BY for request Poke"
    "ULMARA_DOC for GetTimeOfDay, which is no row"
    "ULMARA_ROW_FIELD_DOC for GetTime.udwClock, which is no field of it")
  string(FIND "${err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing refusal \"${expected}\" in:\n${err}")
  endif()
endforeach()
