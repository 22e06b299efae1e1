#ifndef ECHO_DISPLAY_H
#define ECHO_DISPLAY_H

#include <cstddef>

// The display form of a text, for a line that a person reads: a datagram must not be able to
// move the cursor, retitle a terminal, split a log line in two or reorder what is shown.
// - A valid UTF-8 character (no overlong form, no surrogate, nothing past U+10FFFF) is written as
//   its own bytes, except U+0000..U+001F, U+007F, U+0080..U+009F, U+2028..U+202E and
//   U+2066..U+2069 (controls, line and paragraph separators, bidirectional overrides and
//   isolates). A text holds no zero byte, but any bytes may be given here.
// - Each byte of those, and each byte that does not begin a valid sequence, is written as \x and
//   two lowercase hex digits; after a byte that begins no valid sequence, the next is looked at
//   afresh.
// - A backslash is written as \\, so that the form reads back to the text.
// The form of a text of n bytes is at most display_growth * n bytes long.
constexpr std::size_t display_growth = 4;

// Writes the display form of the length bytes at text to out, which holds at least
// display_growth * length bytes; returns the bytes written, with no terminating zero.
std::size_t format_display(char* out, const char* text, std::size_t length);

#endif
