#ifndef ECHO_ENDPOINT_H
#define ECHO_ENDPOINT_H

#include <cstddef>
#include <netinet/in.h>

// The longest word the client sends: one byte short of a text's buffer, so that it ends inside.
// A macro, so that the client's read can spell it as its width; everything else takes word_limit.
#define ECHO_WORD_LIMIT 255
constexpr std::size_t word_limit = ECHO_WORD_LIMIT;
// A text is the bytes before the first zero byte of its buffer, or all of them when none is zero.
// The server keeps this many bytes of a datagram, and the client of an answer.
constexpr std::size_t text_size = word_limit + 1;
using text_buffer = char[text_size];

// The program's one IPv4 UDP socket; writes "Socket created!" or ends the process.
int open_endpoint();

// address is in network byte order already; only the low 16 bits of port are used.
sockaddr_in make_address(in_addr_t address, int port);

#endif
