#include "slots.h"

#include <algorithm>

namespace {

// A well-mixed 32 bits of a slot, the host's seed and a step: the order among slots of a group.
std::uint32_t mix(std::uint32_t slot, std::uint32_t seed, std::uint32_t step)
{
    std::uint32_t x = slot * 0x9e3779b9u ^ seed ^ step * 0x85ebca6bu;
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

} // namespace

// Server n goes into every slot's order of the first n servers first, second, third or further
// back, in 1, 1, 1 and n - 2 of every n + 1 slots: the shares a place drawn at random would give,
// but dealt out rather than drawn. The slots are dealt by the first three servers of their orders,
// so each group alike, and each run of groups that share their first one or two, gets its shares
// on its own: the first one, two and three running servers of the orders are then as even as they
// can be, and they are all that the shares with up to two out rest on.
void build_preferences(std::uint32_t seed, preferences& orders)
{
    // The slots in an order drawn from the seed, then at each step grouped by the first places
    // of their orders, a stable counting sort, so that each group keeps the drawn order within.
    static std::array<std::uint16_t, slot_count> dealing;
    static std::array<std::uint16_t, slot_count> grouped;
    static std::array<int, most_servers * most_servers * most_servers + 1> starts;
    for (std::size_t s = 0; s < slot_count; ++s)
        dealing[s] = static_cast<std::uint16_t>(s);
    for (std::uint32_t s = slot_count - 1; s > 0; --s)
        std::swap(dealing[s], dealing[mix(s, seed, 0) % (s + 1)]);
    for (auto& order : orders)
        order.fill(0);
    for (int n = 1; n < most_servers; ++n) {
        const int kept = std::min(n, 3);
        const auto key = [&](std::uint16_t s) {
            std::size_t k = 0;
            for (int i = 0; i < kept; ++i)
                k = k * most_servers + orders[s][static_cast<std::size_t>(i)];
            return k;
        };
        starts.fill(0);
        for (const std::uint16_t s : dealing)
            ++starts[key(s) + 1];
        for (std::size_t k = 1; k < starts.size(); ++k)
            starts[k] += starts[k - 1];
        for (const std::uint16_t s : dealing)
            grouped[static_cast<std::size_t>(starts[key(s)]++)] = s;
        dealing = grouped;
        // Each place's deal so far against its share of the slots seen, both times n + 1.
        const int places = n >= 3 ? 4 : n + 1;
        const std::array<long, 4> weight{1, 1, 1, n - 2};
        std::array<long, 4> dealt{};
        long seen = 0;
        for (const std::uint16_t s : dealing) {
            ++seen;
            int best = 0;
            long most = 0;
            for (int k = 0; k < places; ++k) {
                const auto place = static_cast<std::size_t>(k);
                const long deficit = seen * weight[place] - dealt[place] * (n + 1);
                if (k == 0 || deficit > most) {
                    best = k;
                    most = deficit;
                }
            }
            ++dealt[static_cast<std::size_t>(best)];
            // Further back than third, the place matters only with three or more out.
            int at = best;
            if (best == 3)
                at = 3 + static_cast<int>(mix(s, seed, static_cast<std::uint32_t>(n)) %
                                          static_cast<std::uint32_t>(n - 2));
            preference& order = orders[s];
            for (int i = n; i > at; --i)
                order[static_cast<std::size_t>(i)] = order[static_cast<std::size_t>(i - 1)];
            order[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(n);
        }
    }
}

void fill_table(const preferences& orders, server_set running, int count, slot_table& table)
{
    const server_set in = running & all_of(std::min(count, most_servers));
    for (std::size_t s = 0; s < slot_count; ++s) {
        table[s] = no_server;
        for (const std::uint8_t server : orders[s])
            if (in >> server & 1) {
                table[s] = static_cast<std::int8_t>(server);
                break;
            }
    }
}
