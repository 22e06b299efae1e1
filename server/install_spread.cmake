# Run by cmake --install: the spread's command names the installed rule set by its full path, so
# it is written for the prefix of this install, then installed.
cmake_path(ABSOLUTE_PATH echo_bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE bindir)
cmake_path(ABSOLUTE_PATH echo_datadir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE datadir)
# The script holds the path in single quotes: each ' in it is written '\''.
string(REPLACE "'" "'\\''" spread_rules "${datadir}/udp-echo/udp-echo-spread.nft")

# Written afresh and removed once installed, as the unit is.
file(REMOVE "${echo_spread}")
configure_file("${echo_spread_template}" "${echo_spread}" @ONLY)
file(INSTALL DESTINATION "${bindir}" TYPE PROGRAM FILES "${echo_spread}")
file(REMOVE "${echo_spread}")
