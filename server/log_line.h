#ifndef ECHO_SERVER_LOG_LINE_H
#define ECHO_SERVER_LOG_LINE_H

#include <cstddef>
#include <netinet/in.h>

#include "display.h"
#include "endpoint.h"

// The longest dotted-decimal address, "255.255.255.255", without a terminating zero.
constexpr std::size_t dotted_size = 15;
// The longest log line: the longest display form of a text of text_size bytes, from the longest
// address.
constexpr std::size_t log_line_size = sizeof "Received: '" - 1 + display_growth * text_size +
                                      sizeof "' | Sender IP: '" - 1 + dotted_size + 2;

// Writes the address as inet_ntoa does, with no terminating zero; returns the bytes written.
std::size_t format_dotted(char* out, in_addr address);

// Writes "Received: '<text>' | Sender IP: '<address>'" and a line break, the text's length bytes
// (at most text_size) in display form; returns the line's length, with no terminator.
std::size_t format_log_line(char (&line)[log_line_size], const char* text, std::size_t length,
                            in_addr address);

#endif
