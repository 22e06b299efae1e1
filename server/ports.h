#ifndef ECHO_SERVER_PORTS_H
#define ECHO_SERVER_PORTS_H

// The ports where servers of this system listen: a server takes one of them, and answers to
// sources on them are rationed.
constexpr int lowest_server_port = 10000;
constexpr int highest_server_port = 12000;

#endif
