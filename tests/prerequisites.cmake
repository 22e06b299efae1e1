# What the tests need besides a compiler, looked for before anything is built: GoogleTest (the
# installed one, or Debian's sources of it), groff and ip. Each one missing adds its name and the
# package that brings it to echo_tests_missing. Included from the top directory, so that what it
# finds is seen by every directory below.
set(ECHO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources, built with the tests where no installed GoogleTest is found")
set(echo_tests_missing "")

find_package(GTest QUIET)
if(NOT GTest_FOUND AND NOT EXISTS ${ECHO_GOOGLETEST_SOURCE}/CMakeLists.txt)
  list(APPEND echo_tests_missing
       "GoogleTest (libgtest-dev, or googletest for its sources in ${ECHO_GOOGLETEST_SOURCE})")
endif()

find_program(GROFF_PATH groff)
if(NOT GROFF_PATH)
  list(APPEND echo_tests_missing "groff (groff-base)")
endif()

find_program(IP_PATH ip PATHS /usr/sbin /sbin)
if(NOT IP_PATH)
  list(APPEND echo_tests_missing "ip (iproute2)")
endif()
