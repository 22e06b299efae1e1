// The host's copy of the spread's rule set, read strictly, and what the spread reads of nft's
// JSON: tables of texts, without nft.

#include <gtest/gtest.h>
#include <string>

#include "host_copy.h"
#include "nft_json.h"

namespace {

// A small rule set with the three placeholders write_host_copy fills: the ports, the slot count
// and the seed. Its opening comment block and the blank line after it do not reach the copy, which
// goes from its own four lines straight to the table. The @seed@ in that block is therefore
// dropped, while the one in the comment inside the table is filled.
const std::string rules =
    "# what is filled in\n#   @seed@\n\ntable ip t {\n\tset servers {\n"
    "\t\telements = { @server_ports@ }\n\t}\n\t# mod @slots@ seed @seed@\n}\n";

const std::string header = "# This host's spread of UDP port 10000, written by udp-echo-spread "
                           "setup; run it\n# again to change the count (--servers), which keeps "
                           "the seed.\n";

TEST(HostCopy, WritesItsSettingsAndReadsThemBack)
{
    // The ends of both ranges: counts 1 and 16, seeds with no bit and with every bit of 32 set.
    for (const host_settings settings :
         {host_settings{1, 0}, host_settings{4, 0x9b7c423e}, host_settings{16, 0xffffffff}}) {
        const std::string copy = write_host_copy(rules, settings);
        SCOPED_TRACE(copy);
        const copy_reading reading = read_host_copy(copy);
        ASSERT_TRUE(reading.read) << reading.line << ": " << reading.problem;
        EXPECT_EQ(reading.settings.count, settings.count);
        EXPECT_EQ(reading.settings.seed, settings.seed);
    }
    // Reading back alone would pass if writer and reader shared a mistake, so the whole text is
    // pinned once. Count 4 becomes the range 10001-10004, and the seed keeps its leading zeros,
    // since the reader wants 8 digits.
    EXPECT_EQ(write_host_copy(rules, {4, 0x0000abcd}),
              header + "# servers: 4\n# seed: 0x0000abcd\ntable ip t {\n\tset servers {\n"
                       "\t\telements = { 10001-10004 }\n\t}\n\t# mod 16411 seed 0x0000abcd\n}\n");
    // One server is written as a single port, not as the range 10001-10001.
    EXPECT_NE(write_host_copy(rules, {1, 0}).find("elements = { 10001 }"), std::string::npos);
}

// A copy written by the shell command of earlier versions has the same four lines, so an
// upgrade keeps the host's seed and count.
TEST(HostCopy, ReadsTheCopyOfAnEarlierVersion)
{
    // Only the first four lines are held to a form: the comment and the table name after them
    // differ from what the writer gives above, and the reading still succeeds.
    const copy_reading reading =
        read_host_copy(header + "# servers: 8\n# seed: 0x01234567\n# Stateless: the rule rewrites\n"
                                "table ip udp_echo_spread\n");
    ASSERT_TRUE(reading.read) << reading.problem;
    EXPECT_EQ(reading.settings.count, 8);
    EXPECT_EQ(reading.settings.seed, 0x01234567u);
}

TEST(HostCopy, RefusesADamagedCopyNamingItsLine)
{
    const std::string count = "# servers: 4\n";
    const std::string seed = "# seed: 0x0000abcd\n";
    const std::string body = "table ip udp_echo_spread\n";
    const struct {
        const char* name;
        std::string text;
        int line;
        std::string problem;
    } cases[] = {
        {"empty", "", 0, "is empty: it holds no count and no seed"},
        {"count lost", header + seed + body, 3,
         "the count of servers must be here (\"# servers: N\")"},
        {"seed lost", header + count + body, 4, "the seed must be here (\"# seed: 0x...\")"},
        {"second seed", header + count + seed + seed + body, 5,
         "a second seed (the first is on line 4)"},
        {"second count below", header + count + seed + body + count, 6,
         "a second count of servers (the first is on line 3)"},
        {"count of 17", header + "# servers: 17\n" + seed, 3,
         "the count must read \"# servers: N\", N from 1 to 16"},
        {"count of 0", header + "# servers: 0\n" + seed, 3,
         "the count must read \"# servers: N\", N from 1 to 16"},
        {"count with a zero first", header + "# servers: 04\n" + seed, 3,
         "the count must read \"# servers: N\", N from 1 to 16"},
        {"count with a space after", header + "# servers: 4 \n" + seed, 3,
         "the count must read \"# servers: N\", N from 1 to 16"},
        {"seed in capitals", header + count + "# seed: 0x0000ABCD\n", 4,
         "the seed must read \"# seed: 0x\" and 8 hexadecimal digits"},
        {"seed cut short", header + count + "# seed: 0x0000abc\n", 4,
         "the seed must read \"# seed: 0x\" and 8 hexadecimal digits"},
        {"a line of the operator's first", "# mine\n" + header + count + seed, 1,
         "not the line setup writes there: \"# This host's spread of UDP port 10000, written by "
         "udp-echo-spread setup; run it\""},
        {"second line changed", header.substr(0, header.find('\n') + 1) + "#\n" + count + seed, 2,
         "not the line setup writes there: \"# again to change the count (--servers), which "
         "keeps the seed.\""},
        {"only the header's first line", header.substr(0, header.find('\n') + 1), 0,
         "holds no count of servers (a line \"# servers: N\")"},
        {"header only, no seed", header + count, 0, "holds no seed (a line \"# seed: 0x...\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const copy_reading reading = read_host_copy(c.text);
        EXPECT_FALSE(reading.read);
        EXPECT_EQ(reading.line, c.line);
        EXPECT_EQ(reading.problem, c.problem);
    }
}

// Left open inside the "nftables" list: whoever appends to it adds further objects after a comma
// and closes with "]}".
const std::string meta =
    "{\"nftables\": [{\"metainfo\": {\"version\": \"1.0.6\", \"release_name\": \"Lester Gooch "
    "#5\", \"json_schema_version\": 1}}";

// The elements are pasted in as they are, so a case can pass broken JSON; an empty text leaves
// "elem" out altogether.
std::string set_json(const std::string& name, const std::string& elements)
{
    return meta + ", {\"set\": {\"family\": \"ip\", \"name\": \"" + name +
           "\", \"table\": \"udp_echo_spread\", \"type\": \"inet_service\", \"handle\": 3" +
           (elements.empty() ? "" : ", \"elem\": " + elements) + "}}]}";
}

// As nft 1.0.6 writes them: ranges and single ports, an empty set without "elem".
TEST(NftJson, ReadsTheSpreadsSets)
{
    const struct {
        std::string json;
        bool read;
        // Bit k stands for port 10001 + k: 10002 and 10016 set bits 1 and 15, 0x0002 + 0x8000 =
        // 0x8002.
        server_set ports;
        // The highest port less 10000, so 16 for 10016, and 0 for an empty set.
        int highest;
    } cases[] = {
        {set_json("servers", "[{\"range\": [10001, 10004]}]"), true, 0xf, 4},
        {set_json("servers", "[10001]"), true, 0x1, 1},
        {set_json("up", "[10002, 10016]"), true, 0x8002, 16},
        {set_json("up", ""), true, 0, 0},
        {set_json("up", "[10017]"), false, 0, 0},
        {set_json("up", "[10000]"), false, 0, 0},
        {set_json("servers", "[{\"range\": [10001, 10020]}]"), false, 0, 0},
        {set_json("up", "[10002"), false, 0, 0},
        {meta + "]}", false, 0, 0},
        {"", false, 0, 0},
        {"Error: No such file or directory", false, 0, 0},
        {std::string(200, '['), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Start values that no case expects, so a reading that succeeds without setting both
        // results fails, also for the empty set, which must give 0 and 0.
        server_set ports = 0xdead;
        int highest = -1;
        EXPECT_EQ(read_set_ports(c.json, ports, highest), c.read);
        // After a refusal the two results are not looked at, so this test promises nothing about
        // them.
        if (c.read) {
            EXPECT_EQ(ports, c.ports);
            EXPECT_EQ(highest, c.highest);
        }
    }
}

TEST(NftJson, FindsTheTableByItsChainsAndReadsItsHash)
{
    // A chain of another table, as a host with a firewall has: it must not count as the spread's,
    // nor hide the spread's chain listed after it.
    const std::string chains = meta + ", {\"chain\": {\"family\": \"inet\", \"table\": \"filter\", "
                                      "\"name\": \"input\", \"handle\": 1}}";
    EXPECT_FALSE(names_spread_table(chains + "]}"));
    EXPECT_TRUE(names_spread_table(chains +
                                   ", {\"chain\": {\"family\": \"ip\", \"table\": "
                                   "\"udp_echo_spread\", \"name\": \"spread\", \"handle\": 1}}]}"));
    // The right table name in family ip6 is not enough: the family must match too.
    EXPECT_FALSE(names_spread_table(meta + ", {\"chain\": {\"family\": \"ip6\", \"table\": "
                                           "\"udp_echo_spread\", \"name\": \"spread\"}}]}"));
    EXPECT_FALSE(names_spread_table("{\"nftables\": [}"));

    // Ends inside the open "elem" list, so each case below supplies the elements and the closing
    // brackets.
    const std::string hash = meta + ", {\"set\": {\"family\": \"ip\", \"name\": \"hash\", "
                                    "\"table\": \"udp_echo_spread\", \"type\": [\"mark\", "
                                    "\"mark\"], \"handle\": 1, \"elem\": [";
    std::uint32_t seed = 0;
    long long modulus = 0;
    // The element's first number is the seed and its second the modulus; 3735928559 is 0xdeadbeef
    // in decimal.
    ASSERT_TRUE(read_hash(hash + "{\"concat\": [3735928559, 16411]}]}}]}", seed, modulus));
    EXPECT_EQ(seed, 0xdeadbeefu);
    EXPECT_EQ(modulus, 16411);
    // The set must hold exactly one element: with none there is no seed to read, and with two it
    // would be unclear which one holds.
    EXPECT_FALSE(read_hash(hash + "]}}]}", seed, modulus));
    EXPECT_FALSE(
        read_hash(hash + "{\"concat\": [1, 2]}, {\"concat\": [3, 4]}]}}]}", seed, modulus));
    // 4294967296 is 2^32, one more than a 32-bit seed can hold; cut to 32 bits it would pass for
    // seed 0.
    EXPECT_FALSE(read_hash(hash + "{\"concat\": [4294967296, 16411]}]}}]}", seed, modulus));
}

} // namespace
