// The slots' servers as a table, without nft: for every count of servers 1 to 16, with every
// server running or one or two out, each running server's share of the slots against an even
// share; and for each change, one server leaving or coming or the count changing, which slots
// move. Several seeds, since each host's orders are its own.

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "changes.h"
#include "slots.h"

namespace {

constexpr std::uint32_t seeds[] = {0x00000000, 0x9b7c423e, 0xdeadbeef, 0x12345678};

// The bounds: a share within 1 % of the even one, and at most 1 % of the slots moved
// beyond those of the servers that left or came.
constexpr double share_bound = 0.01;
constexpr int moved_bound = slot_count / 100;

std::string ports_of(server_set set)
{
    std::string text;
    for (int k = 0; k < most_servers; ++k)
        if (set >> k & 1)
            text += (text.empty() ? "" : ",") + std::to_string(10001 + k);
    return "{" + text + "}";
}

// Every set of the count's servers with none, one or two out.
std::vector<server_set> sets_of(int count)
{
    const server_set all = all_of(count);
    std::vector<server_set> sets{all};
    for (int a = 0; a < count; ++a) {
        if (count > 1)
            sets.push_back(all & ~(server_set{1} << a));
        for (int b = a + 1; b < count; ++b)
            if (count > 2)
                sets.push_back(all & ~(server_set{1} << a) & ~(server_set{1} << b));
    }
    return sets;
}

class SlotTable : public testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override
    {
        build_preferences(GetParam(), *orders);
    }

    // Each table once: a test meets most of them several times.
    const slot_table& table_of(server_set running, int count)
    {
        auto& table = tables[{count, running & all_of(count)}];
        if (!table) {
            table = std::make_unique<slot_table>();
            fill_table(*orders, running, count, *table);
        }
        return *table;
    }

    std::unique_ptr<preferences> orders = std::make_unique<preferences>();
    std::map<std::pair<int, server_set>, std::unique_ptr<slot_table>> tables;
};

// The slots that moved between two servers that both run before and after, which no change
// needs: with the orders, none at all, and the bound is 1 % of the slots.
int moved_between_staying(const slot_table& before, server_set was, const slot_table& after,
                          server_set is)
{
    int moved = 0;
    for (std::size_t s = 0; s < slot_count; ++s)
        if (before[s] != after[s] && before[s] != no_server && after[s] != no_server &&
            (is >> before[s] & 1) && (was >> after[s] & 1))
            ++moved;
    return moved;
}

TEST_P(SlotTable, GivesEachRunningServerAnEvenShareWithUpToTwoOut)
{
    for (int count = 1; count <= most_servers; ++count)
        for (const server_set running : sets_of(count)) {
            const slot_table table = table_of(running, count);
            std::vector<int> shares(most_servers, 0);
            for (const auto server : table) {
                ASSERT_NE(server, no_server) << "count " << count << ", " << ports_of(running);
                ASSERT_TRUE(running >> server & 1)
                    << "a slot on " << 10001 + server << ", out of " << ports_of(running);
                ++shares[static_cast<std::size_t>(server)];
            }
            const double even = double(slot_count) / __builtin_popcount(running);
            for (int k = 0; k < count; ++k) {
                if (!(running >> k & 1))
                    continue;
                EXPECT_LE(std::abs(shares[static_cast<std::size_t>(k)] - even), share_bound * even)
                    << "count " << count << ", running " << ports_of(running) << ": " << 10001 + k
                    << " has " << shares[static_cast<std::size_t>(k)]
                    << " slots, the even share is " << even;
            }
        }
}

// One leaves or comes, for every set with up to two out: only the slots of the one that left
// move, or those the one that came takes.
TEST_P(SlotTable, MovesOnlyTheSlotsOfTheServerThatLeavesOrComes)
{
    for (int count = 1; count <= most_servers; ++count)
        for (const server_set running : sets_of(count)) {
            const slot_table before = table_of(running, count);
            for (int k = 0; k < count; ++k) {
                const server_set changed = running ^ (server_set{1} << k);
                if (__builtin_popcount(all_of(count) & ~changed) > 2 || changed == 0)
                    continue;
                const slot_table after = table_of(changed, count);
                const int moved = moved_between_staying(before, running, after, changed);
                EXPECT_EQ(moved, 0) << "count " << count << ", from " << ports_of(running) << " to "
                                    << ports_of(changed);
                EXPECT_LE(moved, moved_bound);
            }
        }
}

// setup with another count, its servers running or one out: the servers that stay keep their
// slots; those past the new count give theirs up, and the new ones take only their own.
TEST_P(SlotTable, MovesOnlyTheSlotsOfTheServersAChangeOfCountAddsOrTakes)
{
    for (int from = 1; from <= most_servers; ++from)
        for (const server_set running : sets_of(from)) {
            if (__builtin_popcount(all_of(from) & ~running) > 1)
                continue;
            const slot_table before = table_of(running, from);
            for (int to = 1; to <= most_servers; ++to) {
                // The new count's instances are all started after it, as the docs have it.
                const server_set after_set = (running & all_of(to)) | (all_of(to) & ~all_of(from));
                const server_set kept = running & all_of(to);
                if (kept == 0)
                    continue;
                const slot_table loaded = table_of(kept, to);
                const slot_table started = table_of(after_set, to);
                for (const auto& [table, set] : {std::pair{&loaded, kept}, {&started, after_set}}) {
                    const int moved = moved_between_staying(before, running, *table, set);
                    EXPECT_EQ(moved, 0) << "from " << from << " running " << ports_of(running)
                                        << " to " << to << " running " << ports_of(set);
                    EXPECT_LE(moved, moved_bound);
                }
            }
        }
}

// A host's orders are its seed's: the same seed gives the same table on every run, another
// seed another.
TEST_P(SlotTable, IsTheSameForTheSameSeedAndAnotherForAnother)
{
    slot_table first;
    fill_table(*orders, all_of(16), 16, first);
    build_preferences(GetParam(), *orders);
    slot_table again;
    fill_table(*orders, all_of(16), 16, again);
    EXPECT_EQ(again, first);
    build_preferences(GetParam() ^ 1, *orders);
    slot_table other;
    fill_table(*orders, all_of(16), 16, other);
    EXPECT_NE(other, first);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SlotTable, testing::ValuesIn(seeds),
                         [](const testing::TestParamInfo<std::uint32_t>& seed) {
                             return "Seed" + std::to_string(seed.index);
                         });

// The commands of a change: each slot whose server changes, deleted where it had one and added
// where it gets one, and the record of the servers in; nothing for no change.
TEST(ChangeCommands, WritesEachSlotThatChangesAndTheRecord)
{
    slot_table before;
    before.fill(no_server);
    slot_table after = before;
    EXPECT_EQ(change_commands(before, 0, after, 0), "");
    after[0] = 0;
    after[7] = 1;
    EXPECT_EQ(change_commands(before, 0, after, 3),
              "add element ip udp_echo_spread slots { 0 : 10001, 7 : 10002 }\n"
              "add element ip udp_echo_spread up { 10001, 10002 }\n");
    slot_table later = after;
    later[7] = 0;
    EXPECT_EQ(change_commands(after, 3, later, 1),
              "delete element ip udp_echo_spread slots { 7 }\n"
              "add element ip udp_echo_spread slots { 7 : 10001 }\n"
              "delete element ip udp_echo_spread up { 10002 }\n");
    EXPECT_EQ(change_commands(later, 1, before, 0),
              "delete element ip udp_echo_spread slots { 0, 7 }\n"
              "delete element ip udp_echo_spread up { 10001 }\n");
}

} // namespace
