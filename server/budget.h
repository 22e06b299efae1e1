#ifndef ECHO_SERVER_BUDGET_H
#define ECHO_SERVER_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "ports.h"

// Answers to the sources whose port lies where servers of this system listen (ports.h) are
// rationed, one budget per source (address and port): a token bucket of budget_answers answers
// that grows back by one every budget_refill_ns, up to budget_answers. A client there is served
// like any other (ten in a row, then one a second), while an exchange between two servers, which
// one forged datagram can start and where only one datagram is ever in flight, ends once either
// side's budget is spent. Sources on other ports have no budget.

constexpr int budget_answers = 10;
constexpr std::int64_t budget_refill_ns = 1000000000;

// CLOCK_MONOTONIC in nanoseconds: the budgets' clock.
std::int64_t monotonic_ns();

// The time for the budgets, read at most once for each receive, and only when one is needed.
// One that holds a time (ns >= 0) is taken as read.
struct clock_reading {
    std::int64_t ns = -1;
};

// Room for this many sources at a time; a new one takes the place of the one seen least
// recently. Far more than the few range clients a server has at once: a forger who wants to
// reset the budget of an exchange between servers must bring this many new sources each time.
constexpr std::size_t budget_sources = 1024;
// The lookup's buckets, a power of two: twice the sources, so chains stay short.
constexpr std::size_t budget_buckets = 2 * budget_sources;

// Slot numbers are 1-based; 0 is "none", so an all-zero table is empty and its pages are touched
// only as sources come.
struct budget_slot {
    std::int64_t refilled; // CLOCK_MONOTONIC ns when the answers last grew back
    in_addr_t address;     // network byte order, as received
    in_port_t port;        // network byte order
    std::uint16_t bucket;  // where the lookup finds it
    std::uint16_t next;    // the next slot in its bucket
    std::uint16_t newer;   // the recency list, newest first
    std::uint16_t older;
    std::uint8_t answers; // answers left
};

// The small fields come first, so that starting a static table touches only its first page.
struct budget_table {
    std::uint64_t key[2]; // the lookup's secret key
    std::uint16_t used;   // slots taken so far
    std::uint16_t newest;
    std::uint16_t oldest;
    std::uint16_t heads[budget_buckets]; // each bucket's first slot
    budget_slot slots[budget_sources];   // slot n is slots[n - 1]
};

// Empties the table, which is all zero (static) or was started before, and keys its lookup; it
// writes only what is in use, so a fresh table's pages stay untouched until sources come. The key
// must be secret and drawn anew for each process (getrandom): a forger who could compute the
// buckets could put every source in one chain.
void start_budgets(budget_table& table, std::uint64_t key0, std::uint64_t key1);

// Whether the source's port is one whose answers are rationed.
bool has_budget(const sockaddr_in& source);

// Spends one answer from the source's budget, as of now (CLOCK_MONOTONIC ns, never going back):
// true if there was one to spend, false if the budget is empty. A source not in the table enters
// it with a full budget. Either way the source counts as seen now.
bool spend_answer(budget_table& table, const sockaddr_in& source, std::int64_t now);

// SipHash-2-4 of one 8-byte little-endian word, under the 128-bit key (key[0] the low half): the
// lookup's hash, given here so that its tests can hold it to the reference.
std::uint64_t siphash_word(const std::uint64_t (&key)[2], std::uint64_t word);

#endif
