#ifndef ECHO_TESTS_SOURCE_PORTS_H
#define ECHO_TESTS_SOURCE_PORTS_H

#include <vector>

// The source ports the server's rules tell apart, for a datagram from another host: a service's
// port is refused (it could answer back for ever), one of the servers' range has a budget (ten
// answers, then one a second), any other is answered. The rules' table states each; a process
// table shows them end to end, each taking the rows its verdict needs.
enum class source_verdict { refused, budgeted, answered };

struct source_port_case {
    const char* name;
    int port;
    source_verdict verdict;
};

inline const std::vector<source_port_case> source_port_cases = {
    {"port 0", 0, source_verdict::refused},
    {"echo", 7, source_verdict::refused},
    {"chargen", 19, source_verdict::refused},
    {"domain", 53, source_verdict::refused},
    {"time", 123, source_verdict::refused},
    {"port 1023", 1023, source_verdict::refused},
    {"port 1024", 1024, source_verdict::answered},
    {"port 9999", 9999, source_verdict::answered},
    {"port 10000", 10000, source_verdict::budgeted},
    {"port 11000", 11000, source_verdict::budgeted},
    {"port 12000", 12000, source_verdict::budgeted},
    {"port 12001", 12001, source_verdict::answered},
};

#endif
