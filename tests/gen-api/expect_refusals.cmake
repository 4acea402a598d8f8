# Runs the generator built over the faulty fixture table and checks that it
# refuses with exit code 2, naming every fault, and writes nothing.
#   cmake -DGENERATOR=... -DTEMPLATE=... -DOUTPUT=... -DDEVICE_TEMPLATE=... -DDEVICE_OUTPUT=...
#         [-DEMULATOR=...] -P expect_refusals.cmake
# EMULATOR runs a generator built for another system (wine for Windows).
file(REMOVE ${OUTPUT} ${DEVICE_OUTPUT})
execute_process(COMMAND ${EMULATOR} ${GENERATOR} ${TEMPLATE} ${OUTPUT} ${DEVICE_TEMPLATE} ${DEVICE_OUTPUT}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "exit code ${rc}, expected 2:\n${err}")
endif()
foreach(written ${OUTPUT} ${DEVICE_OUTPUT})
  if(EXISTS ${written})
    message(FATAL_ERROR "a refused table still wrote ${written}")
  endif()
endforeach()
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
string(FIND "${err}" "template has" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the templates' markers were refused:\n${err}")
endif()
