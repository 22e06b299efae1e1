#ifndef ECHO_FAIL_H
#define ECHO_FAIL_H

// Flushes standard output first, so that a combined stream keeps its order, then writes the
// message to standard error and exits with status 1.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output; when that, or any write to it before, has failed, ends as fail does
// with message. For output whose loss makes a run a failure.
void flush_or_fail(const char* message);

#endif
