#ifndef ECHO_ENDPOINT_H
#define ECHO_ENDPOINT_H

#include <cstddef>
#include <netinet/in.h>
#include <sys/types.h>

// A text is the bytes before the first zero byte of its buffer, or all of them when none is zero.
constexpr std::size_t text_size = 256;
using text_buffer = char[text_size];

// The program's one IPv4 UDP socket; writes "Socket created!" or ends the process.
int open_endpoint();

// address is in network byte order already; only the low 16 bits of port are used.
sockaddr_in make_address(in_addr_t address, int port);

// Never looks past the buffer's last byte.
std::size_t text_length(const text_buffer& text);

// Returns sendto's result, for a caller that reports a refused send; a send that the system
// takes may still be lost on the way.
ssize_t send_text(int endpoint, const text_buffer& text, const sockaddr_in& to, socklen_t to_len);

// Clears text and sets sender_len to 16, then receives one datagram, of which at most text_size
// bytes are kept. Returns recvfrom's result; on -1 the text is empty and sender is unchanged.
ssize_t receive_text(int endpoint, text_buffer& text, sockaddr_in& sender, socklen_t& sender_len,
                     int flags = 0);

// Reads decimal text as atoi does (white space, sign, digits up to the first other character,
// no number is 0), but saturates at INT_MIN or INT_MAX instead of overflowing.
int read_port(const char* text);

#endif
