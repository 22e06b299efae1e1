#ifndef ECHO_SPREAD_HOST_COPY_H
#define ECHO_SPREAD_HOST_COPY_H

#include <cstdint>
#include <string>
#include <string_view>

// The host's copy of the rule set (/etc/udp-echo/spread.nft): a header of comments that holds the
// host's count and seed, then the rule set filled in with them. setup writes it whole each time;
// what it reads back is the header, strictly, so that a damaged copy is refused, never taken for
// another count or a fresh seed.

constexpr int fewest_servers = 1;

struct host_settings {
    int count;
    std::uint32_t seed;
};

// What reading a copy gave: its settings, or the line (from 1; 0 for the file as a whole) that is
// wrong and why, a sentence without its end.
struct copy_reading {
    bool read;
    host_settings settings;
    int line;
    std::string problem;
};

copy_reading read_host_copy(std::string_view text);

// The copy for these settings, from the rule set's source (its first paragraph, which tells what
// is filled in, left out).
std::string write_host_copy(std::string_view rules, const host_settings& settings);

// The rule set filled in, without the copy's header: what nft loads.
std::string fill_rules(std::string_view rules, const host_settings& settings);

#endif
