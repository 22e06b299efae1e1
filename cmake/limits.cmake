# The programs' limits as their homes state them, for what cannot include a header: each
# "constexpr <type> <name> = <expression>;" and "#define ECHO_<NAME> <number>" of the files named,
# its expression worked out by math() over the names read before it. limits.sh in the build tree,
# which the benchmark scripts read, is made from them at configure time.
set(echo_limit_homes common/endpoint.h server/ports.h server/budget.h client/text_datagram.h
    bench/echo_load.cpp)
set(echo_limits "")
foreach(home IN LISTS echo_limit_homes)
  set(path ${PROJECT_SOURCE_DIR}/${home})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(STRINGS ${path} lines
       REGEX "^(constexpr [a-z_:0-9]+ [a-z_]+ = [^;]+;|#define ECHO_[A-Z_]+ [0-9]+)$")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#define ECHO_([A-Z_]+) ([0-9]+)$")
      string(TOLOWER "${CMAKE_MATCH_1}" name)
      set(expression "${CMAKE_MATCH_2}")
    elseif(line MATCHES "^constexpr [a-z_:0-9]+ ([a-z_]+) = ([^;]+);$")
      set(name "${CMAKE_MATCH_1}")
      set(expression "${CMAKE_MATCH_2}")
    endif()
    foreach(known IN LISTS echo_limits)
      string(REGEX REPLACE "(^|[^a-z_])${known}([^a-z_]|$)" "\\1${echo_limit_${known}}\\2"
             expression "${expression}")
    endforeach()
    # A macro's name and its constant's are one limit; what math() cannot work out is no number.
    if(expression MATCHES "^[0-9 ()*/+-]+$")
      math(EXPR value "${expression}")
      set(echo_limit_${name} ${value})
      list(APPEND echo_limits ${name})
    endif()
  endforeach()
endforeach()
foreach(name text_size word_limit lowest_server_port highest_server_port highest_drawn_port
             lowest_client_port default_max_size)
  if(NOT DEFINED echo_limit_${name})
    message(FATAL_ERROR "No limit ${name} found in ${echo_limit_homes}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/limits.sh.in ${PROJECT_BINARY_DIR}/limits.sh @ONLY)
