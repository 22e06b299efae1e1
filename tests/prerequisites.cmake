# What the tests need besides a compiler, looked for before anything is built: GoogleTest (the
# installed one, or Debian's sources of it) and the tools of the table below. Each one missing
# that every test needs adds its name and the package that brings it to echo_tests_missing; each
# tool some tests skip without adds its name, its package and those tests to echo_tests_skipping.
# Included from the top directory, so that what it finds is seen by every directory below; a tool
# not found is an empty path there.
set(ECHO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources, built with the tests where no installed GoogleTest is found")
set(echo_tests_missing "")
set(echo_tests_skipping "")

find_package(GTest QUIET)
if(NOT GTest_FOUND AND NOT EXISTS ${ECHO_GOOGLETEST_SOURCE}/CMakeLists.txt)
  list(APPEND echo_tests_missing
       "GoogleTest (libgtest-dev, or googletest for its sources in ${ECHO_GOOGLETEST_SOURCE})")
endif()

# echo_tool(VARIABLE PROGRAM PACKAGE [SKIPPED tests]): PROGRAM's path in VARIABLE, looked for on
# the PATH and in the folders of system tools. Without SKIPPED every test needs it.
function(echo_tool variable program package)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "SKIPPED" "")
  find_program(${variable} ${program} PATHS /usr/sbin /sbin)
  if(${variable})
    return()
  endif()
  set(${variable} "" PARENT_SCOPE)
  if(arg_SKIPPED)
    list(APPEND echo_tests_skipping "${program} (${package}): ${arg_SKIPPED}")
    set(echo_tests_skipping "${echo_tests_skipping}" PARENT_SCOPE)
  else()
    list(APPEND echo_tests_missing "${program} (${package})")
    set(echo_tests_missing "${echo_tests_missing}" PARENT_SCOPE)
  endif()
endfunction()

echo_tool(GROFF_PATH groff groff-base)
echo_tool(IP_PATH ip iproute2)
echo_tool(GETENT_PATH getent libc-bin)
echo_tool(NSPAWN_PATH systemd-nspawn systemd-container SKIPPED "the service tests")
echo_tool(NSENTER_PATH nsenter util-linux SKIPPED "the service tests")
echo_tool(SYSTEMD_ANALYZE_PATH systemd-analyze systemd
          SKIPPED "the unit's checks in the install tests")
echo_tool(SYSTEMCTL_PATH systemctl systemd
          SKIPPED "the staged install enabled at boot in the install tests")
echo_tool(SETPRIV_PATH setpriv util-linux SKIPPED "the unprivileged start in the install tests")
echo_tool(NFT_PATH nft nftables SKIPPED "the spread tests")
echo_tool(VALGRIND_PATH valgrind valgrind SKIPPED "the memcheck tests")
echo_tool(SOCAT_PATH socat socat SKIPPED "the README's socat example in the docs tests")

# Whether the build is sanitized (the asan preset), decided once: valgrind cannot run its programs,
# and LeakSanitizer's check at exit needs system calls the unit's filter refuses.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(ECHO_SANITIZED 1)
else()
  set(ECHO_SANITIZED 0)
endif()
