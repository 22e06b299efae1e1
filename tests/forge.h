#ifndef ECHO_TESTS_FORGE_H
#define ECHO_TESTS_FORGE_H

// Packets no socket of the test's own could send, written out byte by byte and sent through a
// raw socket, which needs root.

#include <string>

// A UDP datagram to 127.0.0.1, or the destination address given, with a forged source port, from
// 127.0.0.1 or the source address given, sent through a raw socket, which needs root. Its UDP
// checksum is left out, as IPv4 allows.
void send_forged(int source_port, int destination_port, const std::string& payload,
                 const char* source_address = "127.0.0.1",
                 const char* destination_address = "127.0.0.1");

// An ICMP error from 127.0.0.1 to 127.0.0.1 about a UDP datagram from the client's port to
// quoted_address and quoted_port, sent through a raw socket, which needs root.
void send_forged_icmp(int type, int code, int client_port, const char* quoted_address,
                      int quoted_port);

#endif
