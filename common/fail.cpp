#include "fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fail(const char* format, ...)
{
    (void)fflush(stdout);
    va_list args;
    va_start(args, format);
    (void)vfprintf(stderr, format, args);
    va_end(args);
    exit(1);
}

void flush_or_fail(const char* message)
{
    // The error flag keeps an earlier failed write, whose bytes the C library has dropped.
    if (fflush(stdout) != 0 || ferror(stdout) != 0)
        fail("%s", message);
}
