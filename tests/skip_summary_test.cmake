# The summary after a run, from a log of three skipped tests and one that passed: one line a
# reason, with its count and suites, a semicolon in a reason kept. cmake -DSCRIPT=... -DWORK=... -P
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
function(skipped name reason)
  file(APPEND "${WORK}/LastTest.log.tmp" "1/4 Testing: ${name}
Output:
----------------------------------------------------------
[ RUN      ] ${name}
/src/tests/a_test.cpp:12: Skipped
${reason}
[  SKIPPED ] ${name} (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] ${name}
<end of output>
")
endfunction()
skipped(Lan.One "network namespaces need root")
file(APPEND "${WORK}/LastTest.log.tmp" "[ RUN      ] Rules.Pass\n[       OK ] Rules.Pass (0 ms)\n")
skipped(Memcheck.Two "valgrind is not installed; or so")
skipped(HostileServer.Three "network namespaces need root")
execute_process(COMMAND "${CMAKE_COMMAND}" "-DTEMPORARY=${WORK}" -P "${SCRIPT}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(REMOVE_RECURSE "${WORK}")
set(expected "Skipped tests, by reason:
  2 tests: network namespaces need root (Lan, HostileServer)
  1 test: valgrind is not installed; or so (Memcheck)
")
if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL expected)
  message(FATAL_ERROR "status ${status}, standard output [${out}], summary:\n${err}"
                      "expected:\n${expected}")
endif()
