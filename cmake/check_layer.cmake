# Preprocesses `#include "VISIBLE"` and `#include "HIDDEN"` with the include paths INCLUDES:
#   cmake -DCXX= -DINCLUDES= -DVISIBLE= -DHIDDEN= -DWORK= -P check_layer.cmake
# The first must work; the second must fail because the header is not found.
file(MAKE_DIRECTORY ${WORK})
set(flags -std=c++20 -E -o /dev/null)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()

file(WRITE ${WORK}/visible.cpp "#include \"${VISIBLE}\"\n")
execute_process(COMMAND ${CXX} ${flags} ${WORK}/visible.cpp
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${VISIBLE} should be visible:\n${err}")
endif()

file(WRITE ${WORK}/hidden.cpp "#include \"${HIDDEN}\"\n")
execute_process(COMMAND ${CXX} ${flags} ${WORK}/hidden.cpp
                RESULT_VARIABLE rc ERROR_VARIABLE err)
string(REPLACE "." "\\." hidden_re "${HIDDEN}")
if(rc EQUAL 0)
  message(FATAL_ERROR "${HIDDEN} is visible from here: a lower layer could include it")
elseif(NOT err MATCHES "${hidden_re}'? (file not found|: No such file)"
       AND NOT err MATCHES "${hidden_re}: No such file")
  message(FATAL_ERROR "${HIDDEN} failed for another reason:\n${err}")
endif()
message(STATUS "${VISIBLE} visible, ${HIDDEN} not")
