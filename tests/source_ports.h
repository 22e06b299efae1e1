#ifndef ECHO_TESTS_SOURCE_PORTS_H
#define ECHO_TESTS_SOURCE_PORTS_H

#include <vector>

#include "ports.h"

// The source ports the server's rules tell apart, for a datagram from another host: a service's
// port is refused (it could answer back for ever), one of the servers' range has a budget
// (budget.h), any other is answered. The rules' table states each; a process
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
    {"the highest service port", lowest_client_port - 1, source_verdict::refused},
    {"the lowest client port", lowest_client_port, source_verdict::answered},
    {"just below the range", lowest_server_port - 1, source_verdict::answered},
    {"the range's lowest", lowest_server_port, source_verdict::budgeted},
    {"within the range", (lowest_server_port + highest_server_port) / 2, source_verdict::budgeted},
    {"the range's highest", highest_server_port, source_verdict::budgeted},
    {"just above the range", highest_server_port + 1, source_verdict::answered},
};

#endif
