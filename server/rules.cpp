#include "rules.h"

namespace {

constexpr in_addr_t loopback_net = 0x7f000000; // 127.0.0.0/8, in host byte order
constexpr in_addr_t loopback_mask = 0xff000000;

std::int64_t now(clock_reading& clock)
{
    if (clock.ns < 0)
        clock.ns = monotonic_ns();
    return clock.ns;
}

// A source on the servers' ports may be another server, which answers every answer: its
// budget ends such an exchange, while a client there is served (see budget.h).
bool is_over_budget(const sockaddr_in& sender, budget_table& budgets, clock_reading& clock)
{
    return has_budget(sender) && !spend_answer(budgets, sender, now(clock));
}

// The local address the system would answer from (ipi_spec_dst) is the destination itself only
// for one of this host's unicast addresses; for a broadcast or multicast one it is an interface's.
bool is_sent_to_host(const in_pktinfo& destination)
{
    return destination.ipi_addr.s_addr == destination.ipi_spec_dst.s_addr;
}

// Answering a service port (below lowest_client_port, ports.h) could start an echo that never
// ends, since that service answers back and so does the server.
bool is_from_service_port(const sockaddr_in& sender)
{
    return ntohs(sender.sin_port) < lowest_client_port;
}

// A datagram from the address it was sent to and the server's own port is the server's own
// answer come back (a forged source), and answering it would feed that loop at once. Beside the
// server's bind on every address no socket can hold its port on a loopback address, so a source
// there on that port is the server too: one forged from 127.0.0.1 to 127.0.0.2 would bounce
// between the two.
bool is_from_itself(const sockaddr_in& sender, const in_pktinfo& destination, in_port_t port)
{
    return sender.sin_port == port &&
           (sender.sin_addr.s_addr == destination.ipi_addr.s_addr ||
            (ntohl(sender.sin_addr.s_addr) & loopback_mask) == loopback_net);
}

} // namespace

bool is_answered(const sockaddr_in& sender, const in_pktinfo& destination, in_port_t port,
                 budget_table& budgets, clock_reading& clock)
{
    return !is_from_service_port(sender) && is_sent_to_host(destination) &&
           !is_from_itself(sender, destination, port) && !is_over_budget(sender, budgets, clock);
}
