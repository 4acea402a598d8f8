# Compiles discard_subscription.cpp: kept subscriptions compile clean with
# -Werror; each way of dropping one fails with the unused-result warning.
#   cmake -DCOMPILER=... -DINCLUDE=... -DSOURCE=... -P expect_nodiscard.cmake
set(compile ${COMPILER} -std=c++20 -fsyntax-only -Wall -Werror -I${INCLUDE} ${SOURCE})
execute_process(COMMAND ${compile} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kept subscriptions do not compile:\n${err}")
endif()
foreach(drop DROP_ON_MEMBER DROP_RETURNED)
  execute_process(COMMAND ${compile} -D${drop} RESULT_VARIABLE rc ERROR_VARIABLE err)
  string(FIND "${err}" "unused-result" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "${drop}: a dropped subscription compiled without the unused-result warning:\n${err}")
  endif()
endforeach()
