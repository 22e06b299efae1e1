# The installed GoogleTest (libgtest-dev) when there is one; otherwise built here from the
# sources that Debian's googletest package puts in /usr/src/googletest.
set(ECHO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest sources, built with the tests where no installed GoogleTest is found")

find_package(GTest)
if(NOT GTest_FOUND)
  if(NOT EXISTS ${ECHO_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "The tests need GoogleTest: install libgtest-dev, or googletest for its "
                        "sources in ${ECHO_GOOGLETEST_SOURCE}")
  endif()
  message(STATUS "GoogleTest: building it from ${ECHO_GOOGLETEST_SOURCE}")
  # Someone else's code: our warnings, and warnings as errors, stay out of it. A subdirectory
  # takes its compile options from this directory when it is added, so they are lifted for it.
  block(SCOPE_FOR VARIABLES)
    get_directory_property(options COMPILE_OPTIONS)
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
    set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
    set(BUILD_GMOCK OFF)
    set(INSTALL_GTEST OFF)
    add_subdirectory(${ECHO_GOOGLETEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest
                     EXCLUDE_FROM_ALL SYSTEM)
    set_directory_properties(PROPERTIES COMPILE_OPTIONS "${options}")
  endblock()
  foreach(name gtest gtest_main)
    if(NOT TARGET GTest::${name})
      add_library(GTest::${name} ALIAS ${name})
    endif()
  endforeach()
endif()
