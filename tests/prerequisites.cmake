# What the tests need besides a compiler, looked for before anything is built: GoogleTest (the
# installed one, or Debian's sources of it), groff, ip and getent. Each one missing adds its name
# and the package that brings it to echo_tests_missing; each tool some tests skip without adds its
# name, its package and those tests to echo_tests_skipping. Included from the top directory, so
# that what it finds is seen by every directory below.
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

find_program(GETENT_PATH getent)
if(NOT GETENT_PATH)
  list(APPEND echo_tests_missing "getent (libc-bin)")
endif()

set(echo_tests_skipping "")
find_program(NSPAWN_PATH systemd-nspawn)
if(NOT NSPAWN_PATH)
  list(APPEND echo_tests_skipping "systemd-nspawn (systemd-container): the service tests")
endif()
find_program(NSENTER_PATH nsenter)
if(NOT NSENTER_PATH)
  list(APPEND echo_tests_skipping "nsenter (util-linux): the service tests")
endif()
find_program(SYSTEMD_ANALYZE_PATH systemd-analyze)
if(NOT SYSTEMD_ANALYZE_PATH)
  list(APPEND echo_tests_skipping
       "systemd-analyze (systemd): the unit's checks in the install tests")
endif()
find_program(SYSTEMCTL_PATH systemctl)
if(NOT SYSTEMCTL_PATH)
  list(APPEND echo_tests_skipping
       "systemctl (systemd): the staged install enabled at boot in the install tests")
endif()
find_program(SETPRIV_PATH setpriv)
if(NOT SETPRIV_PATH)
  list(APPEND echo_tests_skipping
       "setpriv (util-linux): the unprivileged start in the install tests")
endif()
find_program(NFT_PATH nft PATHS /usr/sbin /sbin)
if(NOT NFT_PATH)
  list(APPEND echo_tests_skipping "nft (nftables): the spread tests")
endif()
find_program(VALGRIND_PATH valgrind)
if(NOT VALGRIND_PATH)
  list(APPEND echo_tests_skipping "valgrind (valgrind): the memcheck tests")
endif()
find_program(SOCAT_PATH socat)
if(NOT SOCAT_PATH)
  set(SOCAT_PATH "")
  list(APPEND echo_tests_skipping "socat (socat): the README's socat example in the docs tests")
endif()
