# The rules for the folders an install writes in, shared by the configure, which refuses a prefix
# before anything is built, and by the install script, which sees a --prefix given late.

# systemd drops an ExecStart whose program path holds a quote, a backslash or a control character
# ("special characters"), or is not clean UTF-8: a surrogate and the noncharacters U+FDD0..U+FDEF
# and U+xFFFE, U+xFFFF count as unclean. CMake installs into no path with a backslash either.
function(echo_check_program_dir dir advice)
  # A relative --prefix would be installed under the current folder, but ExecStart names the
  # program by that relative path, which systemd refuses.
  if(NOT IS_ABSOLUTE "${dir}")
    message(FATAL_ERROR "The service unit would run the server from ${dir}, and systemd runs a "
                        "program only from an absolute path: ${advice}")
  endif()
  string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31
               127 controls)
  foreach(byte 1 127 128 143 144 159 160 175 183 190 191 194 223 224 225 236 237 238 239 240
               241 243 244)
    string(ASCII ${byte} b${byte})
  endforeach()
  # The well-formed sequences of UTF-8 (RFC 3629), and the noncharacters among them.
  set(tail "[${b128}-${b191}]")
  set(utf8 "[${b1}-${b127}]|[${b194}-${b223}]${tail}|${b224}[${b160}-${b191}]${tail}")
  string(APPEND utf8 "|[${b225}-${b236}${b238}${b239}]${tail}${tail}")
  string(APPEND utf8 "|${b237}[${b128}-${b159}]${tail}")
  string(APPEND utf8 "|${b240}[${b144}-${b191}]${tail}${tail}")
  string(APPEND utf8 "|[${b241}-${b243}]${tail}${tail}${tail}")
  string(APPEND utf8 "|${b244}[${b128}-${b143}]${tail}${tail}")
  set(nonchar "${b239}${b183}[${b144}-${b175}]|${b239}${b191}[${b190}${b191}]")
  string(APPEND nonchar "|[${b240}-${b244}][${b143}${b159}${b175}${b191}]${b191}[${b190}${b191}]")
  if(dir MATCHES "[\"'\\\\${controls}]" OR NOT dir MATCHES "^(${utf8})*$"
     OR dir MATCHES "${nonchar}")
    message(FATAL_ERROR "The service unit would run the server from ${dir}, and systemd runs no "
                        "program from a path with a quote, a backslash, a control character or "
                        "text that is not UTF-8 in it: ${advice}")
  endif()
endfunction()

# The list of installed files has a line a file, and CMake hands the list script the files as one
# text with a ; between two: a ; before a / there is read as the end of a path. A folder the list
# would name files in may hold neither a newline nor a name ending in ;, or the list could name
# another install's files.
function(echo_check_listed_dir dir advice)
  string(ASCII 10 newline)
  if("${dir}/" MATCHES "${newline}|;/")
    message(FATAL_ERROR "The list of installed files cannot name the files in ${dir}: a path "
                        "with a newline, or a folder whose name ends in ;, would end a line of "
                        "it early: ${advice}")
  endif()
endfunction()
