#ifndef ECHO_TESTS_SKIP_H
#define ECHO_TESTS_SKIP_H

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "namespaces.h"

// CI runs as root with every tool installed, so there a test that cannot run is a failure: a CI
// that lost root or a tool would otherwise stay green with its checks skipped.
inline bool in_ci()
{
    const char* ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

// Skips the current test with the reason, or fails it under CI. Returns from the function.
#define SKIP_OR_FAIL_IN_CI(reason)                                                                 \
    do {                                                                                           \
        if (in_ci())                                                                               \
            FAIL() << reason << "; CI must run this test";                                         \
        GTEST_SKIP() << reason;                                                                    \
    } while (0)

// Where the program asked for namespaces of its own (own_namespaces.cpp), root is the root of
// its user namespace for an ordinary user, and only a kernel that refused it leaves the test
// without: the skip then gives the kernel's words.
inline std::string refused_namespaces_note()
{
    const std::string& why = own_namespaces_refusal();
    return why.empty() ? "" : "; no namespaces of the test's own here: " + why;
}

#define SKIP_UNLESS_ROOT(reason)                                                                   \
    do {                                                                                           \
        if (geteuid() != 0)                                                                        \
            SKIP_OR_FAIL_IN_CI(reason << refused_namespaces_note());                               \
    } while (0)

#endif
