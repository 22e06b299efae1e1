// Linked into the test programs whose tests make hosts, links, rule sets or raw sockets of their
// own (add_echo_test's NAMESPACES): namespaces of the program's own are entered before main,
// while the program has one thread, which a user namespace needs (namespaces.h).

#include <cstdio>

#include "namespaces.h"

namespace {

[[maybe_unused]] const bool entered = [] {
    const std::string why = enter_namespaces_of_own();
    if (!why.empty())
        fprintf(stderr, "no namespaces of the test's own: %s\n", why.c_str());
    return why.empty();
}();

} // namespace
