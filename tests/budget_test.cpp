#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "budget.h"
#include "endpoint.h"
#include "ports.h"

namespace {

constexpr std::int64_t second = budget_refill_ns;
constexpr std::int64_t start = 5 * second; // any time; the clock's zero means nothing

sockaddr_in source(const char* address, int port)
{
    return make_address(inet_addr(address), port);
}

// The n-th of many distinct sources on the servers' ports, over several addresses.
sockaddr_in nth_source(int n)
{
    constexpr int range_ports = highest_server_port - lowest_server_port + 1;
    sockaddr_in record = source("10.0.0.0", lowest_server_port + n % range_ports);
    const auto step = static_cast<uint32_t>(n / range_ports);
    record.sin_addr.s_addr = htonl(ntohl(record.sin_addr.s_addr) + step);
    return record;
}

// The answers a source gets at one moment until its budget refuses one.
int answers_at(budget_table& table, const sockaddr_in& from, std::int64_t now)
{
    int answers = 0;
    while (answers <= budget_answers && spend_answer(table, from, now))
        ++answers;
    return answers;
}

// The table is large: the server keeps it static, and so do these tests.
budget_table table;
constexpr std::uint64_t key0 = 0x0123456789abcdefu;
constexpr std::uint64_t key1 = 0xfedcba9876543210u;

class Budget : public testing::Test {
protected:
    void SetUp() override
    {
        start_budgets(table, key0, key1);
    }
};

// Whether check, run in a child process, holds and ends within the limit: a lookup that never
// returns then fails the test instead of stalling it.
bool holds_within(const std::function<bool()>& check, std::chrono::milliseconds limit)
{
    const pid_t pid = fork();
    if (pid == -1) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (pid == 0)
        _exit(check() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, &status, 0);
        ADD_FAILURE() << "did not end within " << limit.count() << " ms";
        return false;
    }
    return done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two sources that the table puts in one bucket, as its slots say: the first such pair of the
// distinct sources, which take the slots in turn. False if there is none.
bool two_of_one_bucket(sockaddr_in& first, sockaddr_in& other)
{
    for (int n = 0; n < static_cast<int>(budget_sources); ++n) {
        (void)spend_answer(table, nth_source(n), start);
        for (int m = 0; m < n; ++m)
            if (table.slots[m].bucket == table.slots[n].bucket) {
                first = nth_source(m);
                other = nth_source(n);
                return true;
            }
    }
    return false;
}

TEST(BudgetRule, OnlyTheServersPortsHaveBudgets)
{
    EXPECT_FALSE(has_budget(source("127.0.0.1", lowest_client_port)));
    EXPECT_FALSE(has_budget(source("127.0.0.1", lowest_server_port - 1)));
    EXPECT_TRUE(has_budget(source("127.0.0.1", lowest_server_port)));
    EXPECT_TRUE(has_budget(source("127.0.0.1", (lowest_server_port + highest_server_port) / 2)));
    EXPECT_TRUE(has_budget(source("127.0.0.1", highest_server_port)));
    EXPECT_FALSE(has_budget(source("127.0.0.1", highest_server_port + 1)));
    EXPECT_FALSE(has_budget(source("127.0.0.1", 40000)));
    // The port is read in network byte order: the range's lowest with its bytes swapped is out.
    sockaddr_in swapped = source("127.0.0.1", 0);
    swapped.sin_port = lowest_server_port;
    EXPECT_FALSE(has_budget(swapped));
}

TEST_F(Budget, TenAnswersThenOneASecond)
{
    const sockaddr_in from = source("127.0.0.1", lowest_server_port);
    EXPECT_EQ(answers_at(table, from, start), 10);
    EXPECT_FALSE(spend_answer(table, from, start + second - 1));
    EXPECT_TRUE(spend_answer(table, from, start + second));
    EXPECT_FALSE(spend_answer(table, from, start + second));
    // The part of a second already waited counts toward the next answer.
    EXPECT_FALSE(spend_answer(table, from, start + 2 * second - 1));
    EXPECT_TRUE(spend_answer(table, from, start + 2 * second + second / 2));
    EXPECT_FALSE(spend_answer(table, from, start + 3 * second - 1));
    EXPECT_TRUE(spend_answer(table, from, start + 3 * second));
}

TEST_F(Budget, GrowsBackToTenAndNoMore)
{
    const sockaddr_in from = source("192.0.2.1", highest_server_port);
    EXPECT_EQ(answers_at(table, from, start), 10);
    EXPECT_EQ(answers_at(table, from, start + 3 * second), 3);
    EXPECT_EQ(answers_at(table, from, start + 100 * second), 10);
    // A full budget banks no time: a second after it is spent into, one more answer.
    EXPECT_TRUE(spend_answer(table, from, start + 200 * second));
    EXPECT_EQ(answers_at(table, from, start + 201 * second), 10);
}

// Grown back to full, a budget keeps no part of a second: the next answer after those ten comes
// a whole second after it filled, not sooner.
TEST_F(Budget, AFullRefillKeepsNoPartOfASecond)
{
    const sockaddr_in from = source("192.0.2.1", lowest_server_port + 1000);
    EXPECT_EQ(answers_at(table, from, start), 10);
    EXPECT_EQ(answers_at(table, from, start + 10 * second + second / 2), 10);
    EXPECT_FALSE(spend_answer(table, from, start + 11 * second));
    EXPECT_TRUE(spend_answer(table, from, start + 11 * second + second / 2));
}

TEST_F(Budget, RefusalsSpendNothing)
{
    const sockaddr_in from = source("127.0.0.1", lowest_server_port + 1000);
    EXPECT_EQ(answers_at(table, from, start), 10);
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(spend_answer(table, from, start + second / 2));
    EXPECT_TRUE(spend_answer(table, from, start + second));
}

TEST_F(Budget, EachSourceHasItsOwn)
{
    const sockaddr_in first = source("127.0.0.1", lowest_server_port);
    const sockaddr_in other_port = source("127.0.0.1", 10001);
    const sockaddr_in other_address = source("127.0.0.2", lowest_server_port);
    EXPECT_EQ(answers_at(table, first, start), 10);
    EXPECT_EQ(answers_at(table, other_port, start), 10);
    EXPECT_EQ(answers_at(table, other_address, start), 10);
    EXPECT_FALSE(spend_answer(table, first, start));
}

// The clock never goes back, but an earlier time than the last must not give answers.
TEST_F(Budget, AnEarlierTimeGivesNothing)
{
    const sockaddr_in from = source("127.0.0.1", 10500);
    EXPECT_EQ(answers_at(table, from, start), 10);
    EXPECT_FALSE(spend_answer(table, from, start - 100 * second));
    EXPECT_FALSE(spend_answer(table, from, start + second - 1));
    EXPECT_TRUE(spend_answer(table, from, start + second));
}

TEST_F(Budget, HoldsEverySourceUpToItsSize)
{
    static_assert(budget_sources >= 256);
    for (int n = 0; n < static_cast<int>(budget_sources); ++n)
        ASSERT_EQ(answers_at(table, nth_source(n), start), 10) << n;
    // Every one of them is still there, its budget spent.
    for (int n = 0; n < static_cast<int>(budget_sources); ++n)
        ASSERT_FALSE(spend_answer(table, nth_source(n), start)) << n;
}

// When full, the source seen least recently gives up its place, and comes back with a new budget.
TEST_F(Budget, GivesTheLeastRecentlySeenPlaceUp)
{
    const int size = static_cast<int>(budget_sources);
    for (int n = 0; n < size; ++n)
        ASSERT_EQ(answers_at(table, nth_source(n), start), 10) << n;
    // Source 0 is seen again (and refused), so source 1 is now the least recently seen.
    EXPECT_FALSE(spend_answer(table, nth_source(0), start));
    EXPECT_TRUE(spend_answer(table, nth_source(size), start));
    EXPECT_FALSE(spend_answer(table, nth_source(0), start)) << "lost its place though seen";
    EXPECT_FALSE(spend_answer(table, nth_source(2), start)) << "lost its place too early";
    // Source 1 left: it comes back full, and takes the place of source 3, the least recent now.
    EXPECT_EQ(answers_at(table, nth_source(1), start), 10);
    EXPECT_EQ(answers_at(table, nth_source(3), start), 10);
}

// A flood of new sources, many times the table, leaves it working: each gets its budget, and
// a source seen all along keeps its own.
TEST_F(Budget, SurvivesAFloodOfNewSources)
{
    const sockaddr_in steady = source("127.0.0.1", lowest_server_port);
    EXPECT_EQ(answers_at(table, steady, start), 10);
    for (int n = 0; n < 20 * static_cast<int>(budget_sources); ++n) {
        ASSERT_TRUE(spend_answer(table, nth_source(n), start)) << n;
        if (n % 100 == 0) {
            ASSERT_FALSE(spend_answer(table, steady, start)) << n;
        }
    }
    EXPECT_TRUE(spend_answer(table, steady, start + second));
}

TEST_F(Budget, StartingAgainEmptiesTheTable)
{
    const sockaddr_in from = source("127.0.0.1", lowest_server_port);
    EXPECT_EQ(answers_at(table, from, start), 10);
    start_budgets(table, 1, 2);
    EXPECT_EQ(answers_at(table, from, start), 10);
}

// A table started again forgets its chains with its slots. The first source takes slot 1 and
// heads its bucket; started again, a bucket that kept its head would link slot 1, taken anew by
// that source, to itself, and the other source's lookup in that bucket would never end. All of it
// runs in the child: with chains left over, even the search for the two could hang.
TEST_F(Budget, StartedAgainAfterUseFindsEachSource)
{
    EXPECT_TRUE(holds_within(
        [] {
            sockaddr_in first{};
            sockaddr_in other{};
            if (!two_of_one_bucket(first, other))
                return false;
            start_budgets(table, key0, key1);
            if (answers_at(table, first, start) != 10)
                return false;
            start_budgets(table, key0, key1);
            return answers_at(table, first, start) == 10 && answers_at(table, other, start) == 10 &&
                   !spend_answer(table, first, start) && !spend_answer(table, other, start);
        },
        std::chrono::milliseconds(10000)));
}

// The reference implementation's vector for the key 00 01 .. 0f and the message 00 01 .. 07
// (`openssl mac -macopt hexkey:000102030405060708090a0b0c0d0e0f -macopt size:8 SIPHASH` on those
// 8 bytes gives it too, byte by byte from the lowest).
TEST(BudgetHash, IsSipHash24)
{
    const std::uint64_t key[2] = {0x0706050403020100u, 0x0f0e0d0c0b0a0908u};
    EXPECT_EQ(siphash_word(key, 0x0706050403020100u), 0x93f5f5799a932462u);
}

// Another key puts the same sources in other buckets: nobody who lacks it can aim a collision.
TEST(BudgetHash, DependsOnTheKey)
{
    const std::uint64_t one[2] = {1, 2};
    const std::uint64_t other[2] = {1, 3};
    int same = 0;
    std::set<std::uint64_t> buckets;
    for (std::uint64_t word = 0; word < 1000; ++word) {
        same += (siphash_word(one, word) & (budget_buckets - 1)) ==
                (siphash_word(other, word) & (budget_buckets - 1));
        buckets.insert(siphash_word(one, word) & (budget_buckets - 1));
    }
    EXPECT_LT(same, 10);
    // 1000 words in 2048 buckets: about 790 distinct ones are expected.
    EXPECT_GT(buckets.size(), 700u);
}

// A table full of sources that differ only in their port, or only in their address, has them
// spread over the buckets (over 800 of them under this key, the longest chain 4): a hash that
// left either out would put them all in one chain, which a forger builds without the key.
TEST_F(Budget, SpreadsSourcesThatDifferInOneFieldOnly)
{
    const struct {
        const char* name;
        sockaddr_in (*nth)(int);
    } cases[] = {
        {"one address, many ports",
         [](int n) { return source("192.0.2.1", lowest_server_port + n); }},
        {"one port, many addresses",
         [](int n) {
             sockaddr_in record = source("10.0.0.0", lowest_server_port);
             const auto step = static_cast<uint32_t>(n);
             record.sin_addr.s_addr = htonl(ntohl(record.sin_addr.s_addr) + step);
             return record;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_budgets(table, key0, key1);
        for (int n = 0; n < static_cast<int>(budget_sources); ++n)
            ASSERT_TRUE(spend_answer(table, c.nth(n), start)) << n;
        std::size_t chained = 0;
        std::size_t buckets = 0;
        std::size_t longest = 0;
        for (const std::uint16_t head : table.heads) {
            std::size_t length = 0;
            for (std::uint16_t number = head; number != 0 && length <= budget_sources;
                 number = table.slots[number - 1].next)
                ++length;
            chained += length;
            buckets += length != 0;
            longest = std::max(longest, length);
        }
        EXPECT_EQ(chained, budget_sources);
        EXPECT_GT(buckets, 700u);
        EXPECT_LE(longest, 8u);
    }
}

} // namespace
