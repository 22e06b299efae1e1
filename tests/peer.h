#ifndef ECHO_TESTS_PEER_H
#define ECHO_TESTS_PEER_H

#include <netinet/in.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "spawn.h"

// A UDP socket of the test's own, bound to 127.0.0.1 on a port the system picks.
struct peer {
    int fd = -1;
    in_port_t port = 0; // host byte order
};

peer open_peer(const char* address = "127.0.0.1");
void close_peer(peer& socket);
void send_to(const peer& from, const std::string& payload, int port,
             const char* address = "127.0.0.1");

struct datagram {
    std::string payload;
    std::string address;
    int port = 0;
};
// The next datagram, or nothing within the limit.
std::optional<datagram> receive_from(const peer& at, milliseconds limit = patience);

// A running server and the port it announced.
struct running_server {
    child process;
    int port = 0;
    std::string out; // everything read from its standard output so far
};
// Starts the server on a free port in 10001..11999 (retrying when one is taken meanwhile), or
// with no argument when random is set; waits for its bind line. A wrapper (such as valgrind and
// its options) runs the server as its command; argument, when given, makes the server's
// argument from the chosen port.
running_server start_server(const std::string& path, bool random = false,
                            const std::vector<std::string>& wrapper = {},
                            const std::function<std::string(int)>& argument = {});

// Whether a UDP port on every local address can be bound right now.
bool port_is_free(int port);

#endif
