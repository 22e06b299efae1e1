# Run by cmake --install: the unit names the installed server by its full path, so it is written
# for the prefix of this install (also one given with --prefix), then installed.
cmake_path(ABSOLUTE_PATH echo_bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE bindir)
cmake_path(ABSOLUTE_PATH echo_unit_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE unit_dir)
configure_file("${echo_unit_template}" "${echo_unit}" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${echo_unit}")
