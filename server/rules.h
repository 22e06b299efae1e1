#ifndef ECHO_SERVER_RULES_H
#define ECHO_SERVER_RULES_H

#include <netinet/in.h>

#include "budget.h"

// The rules that decide which datagrams the server answers (and logs). Each stops an exchange
// that would never end, or a reflection: the rest of what arrives is answered.

// Whether the server answers (and logs) the datagram: not when its source port is a service's,
// nor when it was sent to a broadcast or multicast address, nor when it comes from the server
// itself (its own port at the address it was sent to, or at any address in 127.0.0.0/8), nor
// when its source's budget is spent. The budget comes last, so a datagram another rule refuses
// spends none of it and reads no clock. port is the server's own, in network byte order.
// Not a mere question: a datagram it answers from a budgeted source spends one of that source's
// answers, so it is asked once for each datagram, as it is handled.
bool is_answered(const sockaddr_in& sender, const in_pktinfo& destination, in_port_t port,
                 budget_table& budgets, clock_reading& clock);

#endif
