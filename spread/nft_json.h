#ifndef ECHO_SPREAD_NFT_JSON_H
#define ECHO_SPREAD_NFT_JSON_H

#include <cstdint>
#include <string_view>

#include "slots.h"

// What the spread reads of the loaded table, from libnftables' JSON output (never its listing
// for people): whether the table is there, and the ports of its sets.

// Whether the output of "list chains ip" has a chain of the table ip udp_echo_spread (a listing
// of the tables would fetch every set's elements, the slots' too); false for output that is no
// JSON of nft's.
bool names_spread_table(std::string_view json);

// The servers of the ports in the output of "list set ip udp_echo_spread NAME", single ports or
// ranges, in ports: those from 10001 on, bit 0 for 10001; highest gets the count the set spans
// (its highest port less 10000). False for output that is no JSON of a set, or a port outside
// 10001 .. 10016.
bool read_set_ports(std::string_view json, server_set& ports, int& highest);

// The seed and the count of slots in the output of "list set ip udp_echo_spread hash": false
// unless it holds one pair of them.
bool read_hash(std::string_view json, std::uint32_t& seed, long long& modulus);

#endif
