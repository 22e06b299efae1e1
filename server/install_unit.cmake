# Run by cmake --install: the unit names the installed server by its full path, so it is written
# for the prefix of this install (also one given with --prefix), then installed.
include(${CMAKE_CURRENT_LIST_DIR}/unit_paths.cmake)
cmake_path(ABSOLUTE_PATH echo_bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE bindir)
cmake_path(ABSOLUTE_PATH echo_mandir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE mandir)
cmake_path(ABSOLUTE_PATH echo_unit_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE unit_dir)
cmake_path(ABSOLUTE_PATH echo_datadir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE datadir)
echo_check_program_dir("${bindir}" "install under another prefix")
# This install's first rule: every folder the install writes in is checked before any file is.
foreach(dir "${bindir}" "${mandir}" "${datadir}" "${unit_dir}")
  echo_check_listed_dir("${dir}" "install under another prefix")
endforeach()
# ExecStart quotes the path, so that a space stays in it; systemd would read a % in it as a
# specifier, so it is doubled.
string(REPLACE "%" "%%" bindir_quoted "${bindir}")

# systemd-analyze verify runs man for a man: page and complains where man finds none, as it finds
# none outside the default manual path: elsewhere a unit names the installed page as a file, each
# byte outside the URI's plain ones written %XX (and the % doubled, as above).
function(echo_page_uri section page out)
  if(mandir STREQUAL "/usr/share/man" OR mandir STREQUAL "/usr/local/share/man")
    string(REGEX REPLACE "\\.${section}$" "" name "${page}")
    set(${out} "man:${name}(${section})" PARENT_SCOPE)
    return()
  endif()
  set(uri "file://")
  set(path "${mandir}/man${section}/${page}")
  string(LENGTH "${path}" length)
  math(EXPR last "${length} - 1")
  foreach(at RANGE ${last})
    string(SUBSTRING "${path}" ${at} 1 byte)
    if(byte MATCHES "^[A-Za-z0-9/._~-]$")
      string(APPEND uri "${byte}")
    else()
      string(HEX "${byte}" hex)
      string(TOUPPER "${hex}" hex)
      string(APPEND uri "%%${hex}")
    endif()
  endforeach()
  set(${out} "${uri}" PARENT_SCOPE)
endfunction()
echo_page_uri(8 "udp-echo-server@.service.8" units_page)
echo_page_uri(1 "server.1" server_page)
set(documentation "${units_page} ${server_page}")
set(spread_documentation "${units_page}")

# Written afresh and removed once installed: an install with sudo would otherwise leave them root's
# in the build, and the owner's next install could not write them again.
# The spread's unit and its drop-in for the firewall service only where its command was built.
set(echo_spread_dropin_folder "nftables.service.d")
foreach(unit IN ITEMS echo_unit echo_spread_unit echo_spread_dropin)
  if(NOT DEFINED ${unit})
    continue()
  endif()
  set(destination "${unit_dir}")
  if(DEFINED ${unit}_folder)
    set(destination "${unit_dir}/${${unit}_folder}")
  endif()
  file(REMOVE "${${unit}}")
  configure_file("${${unit}_template}" "${${unit}}" @ONLY)
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${${unit}}")
  file(REMOVE "${${unit}}")
endforeach()
