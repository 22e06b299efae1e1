# The summary after a run, from the logs a case writes: one line a reason, with its count and
# suites, a semicolon in a reason kept. cmake -DSCRIPT=... -DWORK=... -DCASE=... -P
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# A skipped test's output as ctest logs it; run with GTEST_PRINT_TIME=0, its closing line has no
# time, which the summary reads a name by.
function(skipped log name reason)
  set(closing "[  SKIPPED ] ${name} (0 ms)\n")
  if(ARGV3 STREQUAL "untimed")
    set(closing "[  SKIPPED ] ${name}\n")
  endif()
  file(APPEND "${WORK}/${log}" "1/4 Testing: ${name}
Output:
----------------------------------------------------------
[ RUN      ] ${name}
/src/tests/a_test.cpp:12: Skipped
${reason}
${closing}[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] ${name}
<end of output>
")
endfunction()
function(passed log name)
  file(APPEND "${WORK}/${log}" "[ RUN      ] ${name}\n[       OK ] ${name} (0 ms)\n")
endfunction()

# ctest runs the summary while this run's log is still LastTest.log.tmp; LastTest.log is then the
# previous run's, or absent.
set(this_run LastTest.log.tmp)
if(CASE STREQUAL "GroupsTheReasonsOfASkippedRun")
  skipped(${this_run} Lan.One "network namespaces need root")
  passed(${this_run} Rules.Pass)
  skipped(${this_run} Memcheck.Two "valgrind is not installed; or so")
  skipped(${this_run} HostileServer.Three "network namespaces need root")
  set(expected "Skipped tests, by reason:
  2 tests: network namespaces need root (Lan, HostileServer)
  1 test: valgrind is not installed; or so (Memcheck)
")
elseif(CASE STREQUAL "ReadsThisRunsLogBesideThePreviousOne")
  skipped(LastTest.log Old.One "a reason of the previous run")
  skipped(LastTest.log Old.Two "a reason of the previous run")
  skipped(${this_run} Lan.One "network namespaces need root")
  passed(${this_run} Old.One)
  set(expected "Skipped tests, by reason:
  1 test: network namespaces need root (Lan)
")
elseif(CASE STREQUAL "CountsEveryReasonWhereNamesAreMissing")
  # Without a name for each reason, no reason can be paired with its test: counts alone.
  skipped(${this_run} Lan.One "network namespaces need root")
  skipped(${this_run} Memcheck.Two "valgrind is not installed" untimed)
  skipped(${this_run} HostileServer.Three "network namespaces need root" untimed)
  set(expected "Skipped tests, by reason:
  2 tests: network namespaces need root
  1 test: valgrind is not installed
")
else()
  message(FATAL_ERROR "no case ${CASE}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" "-DTEMPORARY=${WORK}" -P "${SCRIPT}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(REMOVE_RECURSE "${WORK}")
if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL expected)
  message(FATAL_ERROR "${CASE}: status ${status}, standard output [${out}], summary:\n${err}"
                      "expected:\n${expected}")
endif()
