#ifndef ECHO_CLIENT_TEXT_DATAGRAM_H
#define ECHO_CLIENT_TEXT_DATAGRAM_H

#include <cstddef>
#include <netinet/in.h>
#include <sys/types.h>

#include "endpoint.h"

// The client's one request and its answer, each a text in one datagram.

// How long the client waits for its answer.
constexpr long long answer_wait_ms = 10000;

// Never looks past the buffer's last byte.
std::size_t text_length(const text_buffer& text);

// Returns sendto's result, for a caller that reports a refused send; a send that the system
// takes may still be lost on the way.
ssize_t send_text(int endpoint, const text_buffer& text, const sockaddr_in& to);

// Clears text, then receives one datagram, of which at most text_size bytes are kept. Returns
// recvfrom's result; on -1 the text is empty and sender is unchanged.
ssize_t receive_text(int endpoint, text_buffer& text, sockaddr_in& sender, int flags = 0);

#endif
