#ifndef ECHO_SERVER_PORTS_H
#define ECHO_SERVER_PORTS_H

// The ports where servers of this system listen: a server takes one of them, and answers to
// sources on them are rationed.
constexpr int lowest_server_port = 10000;
constexpr int highest_server_port = 12000;
// A server started without a port draws one from the range's first drawn_port_count: the
// divisor leaves the top two ports out, which is how servers have always drawn them.
constexpr int drawn_port_count = highest_server_port - lowest_server_port - 1;
constexpr int highest_drawn_port = lowest_server_port + drawn_port_count - 1;
// Services (echo, chargen and the like) live below this port; clients' ports start at it.
constexpr int lowest_client_port = 1024;

#endif
