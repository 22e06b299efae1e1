#ifndef ECHO_ENDPOINT_H
#define ECHO_ENDPOINT_H

#include <cstddef>
#include <netinet/in.h>

// A text is the bytes before the first zero byte of its buffer, or all of them when none is zero.
constexpr std::size_t text_size = 256;
using text_buffer = char[text_size];

// The program's one IPv4 UDP socket; writes "Socket created!" or ends the process.
int open_endpoint();

// address is in network byte order already; only the low 16 bits of port are used.
sockaddr_in make_address(in_addr_t address, int port);

#endif
