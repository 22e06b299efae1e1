#ifndef ECHO_SPREAD_SLOTS_H
#define ECHO_SPREAD_SLOTS_H

#include <array>
#include <cstdint>

#include "ports.h"

// Which server each of the hash's slots goes to, for any set of running servers. Servers are
// numbered from 0 (port 10001) up. Each slot has an order of preference over every server; the
// slot goes to the first running server in its order. The orders are built so that, for every
// count n and every set of the first n servers with up to two out, the first-running choices
// share the slots out evenly; and since a slot only changes server when its server leaves or a
// server before it in its order comes, no change moves a slot between servers that stay.

constexpr int most_servers = 16;
// The spread's port is the first of the servers' range, and its servers listen on those after it:
// server k on first_server_port + k.
constexpr int spread_port = lowest_server_port;
constexpr int first_server_port = spread_port + 1;
constexpr int last_server_port = spread_port + most_servers;
// Enough that one slot is 0.1 % of a server's share at 16 servers, few enough that a change's
// element list stays short for nft.
constexpr int slot_count = 16411;

using server_set = std::uint32_t; // bit i: server i runs
using preference = std::array<std::uint8_t, most_servers>;
using preferences = std::array<preference, slot_count>;
constexpr int no_server = -1;
using slot_table = std::array<std::int8_t, slot_count>;

// The orders for a host's seed: the same seed gives the same orders, on every host and run.
void build_preferences(std::uint32_t seed, preferences& orders);

// The server of each slot with the servers of running in (those from count on ignored): the
// first in the slot's order, or no_server when none runs.
void fill_table(const preferences& orders, server_set running, int count, slot_table& table);

// The servers 0 .. count - 1.
constexpr server_set all_of(int count)
{
    return count >= 32 ? ~server_set{0} : (server_set{1} << count) - 1;
}

#endif
