# Run by cmake --install: the unit names the installed server by its full path, so it is written
# for the prefix of this install (also one given with --prefix), then installed.
cmake_path(ABSOLUTE_PATH echo_bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE bindir)
cmake_path(ABSOLUTE_PATH echo_unit_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE unit_dir)
# ExecStart quotes the path, so that a space stays in it; systemd would read a % in it as a
# specifier, so it is doubled. A quote or a backslash systemd takes in no program's path at all.
if(bindir MATCHES "[\"'\\]")
  message(FATAL_ERROR "systemd runs no program from a path with a quote or a backslash in it, "
                      "as ${bindir} has: install under another prefix")
endif()
string(REPLACE "%" "%%" bindir_quoted "${bindir}")
configure_file("${echo_unit_template}" "${echo_unit}" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${echo_unit}")
