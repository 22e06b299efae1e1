#ifndef ECHO_FAIL_H
#define ECHO_FAIL_H

// Flushes standard output first, so that a combined stream keeps its order, then writes the
// message to standard error and exits with status 1.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
