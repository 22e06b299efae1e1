#include <arpa/inet.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "endpoint.h"
#include "rules.h"
#include "source_ports.h"

namespace {

// The server's own port, one of the servers' range (0x2711 for a range from 10000): its two bytes
// differ, so a check made in the wrong byte order sees another port (0x1127).
constexpr int own = lowest_server_port + 1;
constexpr int own_swapped = (own & 0xff) << 8 | own >> 8;
static_assert(own_swapped != own);
const in_port_t own_port = htons(own);

constexpr std::int64_t second = budget_refill_ns;
constexpr std::int64_t start = 7 * second; // any time; the clock's zero means nothing

sockaddr_in from(const char* address, int port)
{
    return make_address(inet_addr(address), port);
}

// A datagram to address, which the system would answer from answering_address: the same for one
// of this host's own addresses, an interface's for a broadcast or multicast one.
in_pktinfo to(const char* address, const char* answering_address = nullptr)
{
    in_pktinfo destination{};
    destination.ipi_ifindex = 1;
    destination.ipi_addr.s_addr = inet_addr(address);
    destination.ipi_spec_dst.s_addr =
        inet_addr(answering_address != nullptr ? answering_address : address);
    return destination;
}

// The table is large: the server keeps it static, and so do these tests.
budget_table budgets;

void start_afresh()
{
    start_budgets(budgets, 0x0123456789abcdefu, 0xfedcba9876543210u);
}

// How many of count datagrams, all at the clock's time, are answered.
int answered_of(int count, const sockaddr_in& sender, const in_pktinfo& destination,
                std::int64_t now)
{
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        clock_reading clock{now};
        answered += is_answered(sender, destination, own_port, budgets, clock);
    }
    return answered;
}

constexpr int sent = 20;
constexpr int refused = 0;
constexpr int budgeted = budget_answers; // a source on the servers' ports: ten at once
constexpr int all = sent;

struct rule_case {
    std::string name;
    sockaddr_in sender;
    in_pktinfo destination;
    int answered; // of 20 sent at one time, each case into an empty budget table
};

int answered_for(source_verdict verdict)
{
    switch (verdict) {
    case source_verdict::refused:
        return refused;
    case source_verdict::budgeted:
        return budgeted;
    case source_verdict::answered:
        break;
    }
    return all;
}

// The rows on the source's address and the destination, then each source port from another
// host.
std::vector<rule_case> make_cases()
{
    std::vector<rule_case> rows = {
        {"an ordinary client", from("127.0.0.1", 40000), to("127.0.0.1"), all},
        {"to another of the host's addresses", from("192.0.2.9", 40000), to("192.0.2.1"), all},

        {"to the broadcast address", from("192.0.2.9", 40000), to("255.255.255.255", "192.0.2.1"),
         refused},
        {"to a subnet's broadcast address", from("192.0.2.9", 40000),
         to("192.0.2.255", "192.0.2.1"), refused},
        {"to a multicast group", from("192.0.2.9", 40000), to("224.0.0.1", "192.0.2.1"), refused},

        {"from the address it was sent to, on the own port", from("192.0.2.1", own),
         to("192.0.2.1"), refused},
        {"from the address it was sent to, on the own port swapped", from("192.0.2.1", own_swapped),
         to("192.0.2.1"), all},
        {"from the address it was sent to, on the next port", from("192.0.2.1", own + 1),
         to("192.0.2.1"), budgeted},
        {"from another host on the own port", from("192.0.2.9", own), to("192.0.2.1"), budgeted},
        // Only the server can hold its port on a loopback address, whatever the destination.
        {"from another loopback address on the own port", from("127.0.0.1", own), to("127.0.0.2"),
         refused},
        {"from the top of 127/8 on the own port", from("127.255.255.255", own), to("192.0.2.1"),
         refused},
        {"from 126.255.255.255 on the own port", from("126.255.255.255", own), to("192.0.2.1"),
         budgeted},
        {"from 128.0.0.0 on the own port", from("128.0.0.0", own), to("192.0.2.1"), budgeted},
        // 127.0.0.1's bytes swapped: its first byte is 1, not 127.
        {"from 1.0.0.127 on the own port", from("1.0.0.127", own), to("192.0.2.1"), budgeted},
        {"from another loopback address on the next port", from("127.0.0.1", own + 1),
         to("127.0.0.2"), budgeted},
    };
    for (const auto& c : source_port_cases)
        rows.push_back({std::string("from ") + c.name, from("192.0.2.9", c.port), to("192.0.2.1"),
                        answered_for(c.verdict)});
    return rows;
}

const std::vector<rule_case> cases = make_cases();

TEST(Rules, AnswerAllButWhatEachRuleRefuses)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        EXPECT_EQ(answered_of(sent, c.sender, c.destination, start), c.answered);
    }
}

// One reading serves a batch, and none is made for a datagram without a budget or refused.
TEST(Rules, ReadTheClockOnlyForABudgetSpent)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        clock_reading clock;
        (void)is_answered(c.sender, c.destination, own_port, budgets, clock);
        EXPECT_EQ(clock.ns >= 0, c.answered == budgeted);
    }
}

// The budget grows back by the time the batch's clock holds, not by when the rules run.
TEST(Rules, SpendTheBudgetAtTheClocksTime)
{
    start_afresh();
    const sockaddr_in sender = from("192.0.2.9", (lowest_server_port + highest_server_port) / 2);
    EXPECT_EQ(answered_of(sent, sender, to("192.0.2.1"), start), budgeted);
    EXPECT_EQ(answered_of(sent, sender, to("192.0.2.1"), start + second), 1);
    EXPECT_EQ(answered_of(sent, sender, to("192.0.2.1"), start + 3 * second), 2);
}

// A datagram that another rule refuses spends nothing of its source's budget: with the budget
// checked first, these twenty would leave none for the source's ordinary datagrams.
TEST(Rules, ARefusalSpendsNoBudget)
{
    const struct {
        const char* name;
        sockaddr_in sender;
        in_pktinfo refused_at;
        in_pktinfo answered_at;
    } order_cases[] = {
        {"to a broadcast address", from("192.0.2.9", lowest_server_port),
         to("192.0.2.255", "192.0.2.1"), to("192.0.2.1")},
        {"from itself", from("192.0.2.1", own), to("192.0.2.1"), to("192.0.2.2")},
    };
    for (const auto& c : order_cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        EXPECT_EQ(answered_of(sent, c.sender, c.refused_at, start), refused);
        EXPECT_EQ(answered_of(sent, c.sender, c.answered_at, start), budgeted);
    }
}

} // namespace
