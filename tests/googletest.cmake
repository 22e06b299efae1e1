# The installed GoogleTest (libgtest-dev) when prerequisites.cmake found one; otherwise built here
# from the sources that Debian's googletest package puts in ECHO_GOOGLETEST_SOURCE.
if(NOT GTest_FOUND)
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
