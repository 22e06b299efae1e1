#ifndef ECHO_SERVER_RULES_H
#define ECHO_SERVER_RULES_H

#include <cstdint>
#include <netinet/in.h>

#include "budget.h"

// The rules that decide which datagrams the server answers (and logs). Each stops an exchange
// that would never end, or a reflection: the rest of what arrives is answered.

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns();

// The time for the budgets, read at most once for each receive, and only when one is needed.
// One that holds a time (ns >= 0) is taken as read.
struct clock_reading {
    std::int64_t ns = -1;
};

// Whether the datagram was sent to one of this host's unicast addresses, not to a broadcast or
// multicast one.
bool is_sent_to_host(const in_pktinfo& destination);

// Whether its source port is one where services that answer back live.
bool is_from_service_port(const sockaddr_in& sender);

// Whether it comes from the server itself, or claims to: from the server's own port (port, in
// network byte order) at the address it was sent to, or at any loopback address (127.0.0.0/8).
bool is_from_itself(const sockaddr_in& sender, const in_pktinfo& destination, in_port_t port);

// All the rules, the budget last: a datagram another rule refuses spends none of it, nor reads the
// clock. port is the server's own, in network byte order.
bool is_answered(const sockaddr_in& sender, const in_pktinfo& destination, in_port_t port,
                 budget_table& budgets, clock_reading& clock);

#endif
