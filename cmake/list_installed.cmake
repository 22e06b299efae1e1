# Run by cmake --install after every other rule: installs the list of the files this install put
# in place, named as they are once installed (without DESTDIR), the list itself last. The removal
# the README gives reads it; install_manifest.txt in the build is only the last install's, whatever
# its prefix or DESTDIR.
cmake_path(ABSOLUTE_PATH echo_list BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE list)
cmake_path(GET list PARENT_PATH list_dir)

# CMake keeps the files installed so far as a list, which splits a path with a ; in it: a piece
# that is no absolute path continues the one before. Each entry must name a file now in place, so
# that a split this cannot mend (a ; before a /) stops the install rather than list a stranger.
set(text "")
set(entry "")
macro(echo_take_entry)
  if(NOT entry STREQUAL "")
    if(NOT EXISTS "$ENV{DESTDIR}${entry}" OR IS_DIRECTORY "$ENV{DESTDIR}${entry}")
      message(FATAL_ERROR "The list of installed files would name ${entry}, which this install "
                          "did not write: install under a prefix without a ; in it")
    endif()
    string(APPEND text "${entry}\n")
  endif()
endmacro()
foreach(piece IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  if(piece MATCHES "^/")
    echo_take_entry()
    set(entry "${piece}")
  else()
    string(APPEND entry ";${piece}")
  endif()
endforeach()
echo_take_entry()
string(APPEND text "${list}\n")

# Written afresh, so that a copy an install as root left in the build does not stop this one.
cmake_path(GET list FILENAME name)
file(REMOVE "${echo_list_built}/${name}")
file(WRITE "${echo_list_built}/${name}" "${text}")
file(INSTALL DESTINATION "${list_dir}" TYPE FILE FILES "${echo_list_built}/${name}")
