# Run by cmake --install after every other rule: installs the list of the files this install put
# in place, named as they are once installed (without DESTDIR), the list itself last. The removal
# the README gives reads it; install_manifest.txt in the build is only the last install's, whatever
# its prefix or DESTDIR.
cmake_path(ABSOLUTE_PATH echo_list BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE list)
cmake_path(GET list PARENT_PATH list_dir)

# CMake hands over the files installed so far as one text, each path absolute and a ; between
# two, and the unit's script refused every folder with a ; before a / in it or a newline: so each
# ; before a / ends a path and no other does, whatever brackets or ; the folders hold (a list
# would pair brackets across paths). Each path must name a file now in place.
string(REPLACE ";/" "\n/" paths "${CMAKE_INSTALL_MANIFEST_FILES}")
string(APPEND paths "\n")
set(text "")
string(FIND "${paths}" "\n" end)
while(end GREATER 0)
  string(SUBSTRING "${paths}" 0 ${end} entry)
  if(NOT EXISTS "$ENV{DESTDIR}${entry}" OR IS_DIRECTORY "$ENV{DESTDIR}${entry}")
    message(FATAL_ERROR "The list of installed files would name ${entry}, which this install "
                        "did not write")
  endif()
  string(APPEND text "${entry}\n")
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${paths}" ${end} -1 paths)
  string(FIND "${paths}" "\n" end)
endwhile()
string(APPEND text "${list}\n")

# Written afresh, so that a copy an install as root left in the build does not stop this one, and
# removed once installed, so that an install as root (root's ctest on your tree) leaves none.
cmake_path(GET list FILENAME name)
file(REMOVE "${echo_list_built}/${name}")
file(WRITE "${echo_list_built}/${name}" "${text}")
file(INSTALL DESTINATION "${list_dir}" TYPE FILE FILES "${echo_list_built}/${name}")
file(REMOVE "${echo_list_built}/${name}")
