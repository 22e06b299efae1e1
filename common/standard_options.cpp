/*
 * Answers --help or --version from a program's own texts, and flushes at once so that a failed
 * write ends the program instead of passing as success.
 */
#include "standard_options.h"

#include <cstdio>
#include <cstring>

#include "fail.h"

bool answer_standard_option(const char* argument, const char* name, const program_about& about)
{
    if (strcmp(argument, "--help") == 0) {
        (void)printf("Usage: %s %s\n%s", name, about.operands, about.description);
        flush_or_fail("Could not print the help\n");
        return true;
    }
    if (strcmp(argument, "--version") == 0) {
        (void)puts(about.version);
        flush_or_fail("Could not print the version\n");
        return true;
    }
    return false;
}
