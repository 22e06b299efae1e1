#ifndef ECHO_PORT_TEXT_H
#define ECHO_PORT_TEXT_H

// Reads decimal text as atoi does (white space, sign, digits up to the first other character,
// no number is 0), but saturates at INT_MIN or INT_MAX instead of overflowing.
int read_port(const char* text);

#endif
