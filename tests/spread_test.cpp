// The spread of the public port 10000 over four servers on one host, set up with the project's
// command on the server host of a Lan, each server put in by the command as the unit's hook puts
// it: what the servers answer and log through it, from another host and from the host itself,
// which server each source meets as servers leave and come back, and what it leaves alone; the
// command's set-up, its lock, its reading of the host's copy, and its hooks' failures.

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "host_copy.h"
#include "lan.h"
#include "messages.h"
#include "peer.h"
#include "scratch.h"
#include "skip.h"
#include "source_ports.h"

namespace {

const std::string server_path = SERVER_PATH;
const std::string client_path = CLIENT_PATH;
const std::string nft_path = NFT_PATH;
const std::string spread_path = SPREAD_PATH;
const std::string setpriv_path = SETPRIV_PATH;

constexpr int public_port = 10000;
constexpr int server_ports[] = {10001, 10002, 10003, 10004};
// The seed of the copy each test starts from: a fixed source then meets the same server in every
// run, so what a case of fixed sources needs (each server met) holds in every run or none.
constexpr std::uint32_t test_seed = 0x5eed0001;

// The spread's command with the test's own lock, on the host (this machine's network when empty).
outcome run_spread(std::vector<std::string> args, const std::string& lock,
                   const spawn_options& options)
{
    args.insert(args.begin(), {"UDP_ECHO_SPREAD_LOCK=" + lock, spread_path});
    return run_with("/usr/bin/env", args, options);
}

// A host that sends to the spread port, from the source address to the destination.
struct sender {
    std::string name;
    std::string host;
    const char* source;
    const char* destination;
};

class Spread : public Lan {
protected:
    // A source on another host, and one on the server's host itself.
    std::vector<sender> another_host_and_itself() const
    {
        return {{"first host", first_host, first_address, server_address},
                {"the server host", server_host, "127.0.0.1", "127.0.0.1"}};
    }

    void SetUp() override
    {
        if (spread_path.empty())
            SKIP_OR_FAIL_IN_CI("udp-echo-spread was not built: the configure found no libnftables "
                               "(libnftables-dev)");
        Lan::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (nft_path.empty())
            SKIP_OR_FAIL_IN_CI("nft (nftables) is not installed");
        // A nat table of the host's own, which loading the rule set must leave as it is.
        const outcome own = run_with(nft_path,
                                     {"add table ip nat; add chain ip nat postrouting { type nat "
                                      "hook postrouting priority srcnat; }; add rule ip nat "
                                      "postrouting oifname \"lan\" counter"},
                                     on(server_host, streams_merged()));
        if (own.status != 0)
            SKIP_OR_FAIL_IN_CI("this kernel refuses an nftables nat table: " << own.out);
        // The rule set rewrites ports, which some kernels refuse inside a user namespace.
        const outcome rewrite =
            run_with(nft_path,
                     {"add table ip udp_echo_probe; add chain ip udp_echo_probe probe; add rule ip "
                      "udp_echo_probe probe udp dport set 1; delete table ip udp_echo_probe"},
                     on(server_host, streams_merged()));
        if (rewrite.status != 0)
            SKIP_OR_FAIL_IN_CI("this kernel refuses an nftables rule that rewrites a packet: "
                               << rewrite.out.substr(0, rewrite.out.find('\n')));
        write_copy(write_host_copy("", {4, test_seed}));
        // Twice, as an operator setting it up again would.
        for (int load = 0; load < 2; ++load) {
            const outcome loaded = spread({"setup", "--servers", "4"});
            ASSERT_EQ(loaded.status, 0) << "udp-echo-spread setup: " << loaded.out << loaded.err;
        }
        const outcome kept =
            run_with(nft_path, {"list", "table", "ip", "nat"}, on(server_host, streams_merged()));
        ASSERT_NE(kept.out.find("oifname \"lan\" counter"), std::string::npos)
            << "the host's own nat table after loading the rule set: " << kept.out;
        for (const int port : server_ports) {
            running_server& server = keep(start_server(server_path, server_on(server_host, port)));
            servers[port] = &server;
            hook("join", std::to_string(port));
        }
    }

    // The spread's command on the server host (or the host named), with the test's own lock and
    // copy.
    outcome spread(std::vector<std::string> args, const std::string& host = "")
    {
        if (args[0] == "setup")
            args.insert(args.end(), {"--file", copy.path});
        return run_spread(args, lock.path, on(host.empty() ? server_host : host));
    }

    // The unit's hook, which must say nothing and never fail.
    void hook(const std::string& verb, const std::string& port, const std::string& host = "")
    {
        const outcome done = spread({verb, port}, host);
        EXPECT_EQ(done.status, 0) << verb << " " << port << ": " << done.err;
        EXPECT_EQ(done.out + done.err, "") << verb << " " << port;
    }

    // nft's JSON of one of the loaded table's sets, or its error.
    std::string set_of(const std::string& name)
    {
        const outcome listed =
            run_with(nft_path, {"-j", "list", "set", "ip", "udp_echo_spread", name},
                     on(server_host, streams_merged()));
        return listed.out;
    }

    // The copy put in place whole, as setup puts its own.
    void write_copy(const std::string& text)
    {
        const std::string scratch_path = copy.path + ".test";
        {
            std::ofstream file(scratch_path, std::ios::trunc);
            file << text;
        }
        std::filesystem::rename(scratch_path, copy.path);
    }

    // One datagram from each of count sources on the first host (ports from 41000), each sent
    // again until answered within a bound; returns the server that logged each source's payload
    // (0 for one not answered, or not logged).
    std::vector<int> servers_of_sources(const std::string& tag, int count = 200)
    {
        std::vector<peer> sockets;
        std::vector<bool> answered(static_cast<std::size_t>(count));
        on_host(first_host, [&] {
            for (int i = 0; i < count; ++i)
                sockets.push_back(open_peer(first_address, 41000 + i));
            const auto until = std::chrono::steady_clock::now() + milliseconds(3000);
            for (int tries = 0; tries < 6 && std::chrono::steady_clock::now() < until; ++tries) {
                for (std::size_t i = 0; i < sockets.size(); ++i)
                    if (!answered[i])
                        send_to(sockets[i], tag + "-" + std::to_string(i), public_port,
                                server_address);
                for (std::size_t i = 0; i < sockets.size(); ++i)
                    while (!answered[i]) {
                        const auto wait = milliseconds(tries == 0 ? 200 : 20);
                        const auto answer = receive_from(sockets[i], wait);
                        if (!answer)
                            break;
                        answered[i] = answer->payload == tag + "-" + std::to_string(i);
                    }
            }
        });
        const long expected = std::count(answered.begin(), answered.end(), true);
        std::vector<int> found(static_cast<std::size_t>(count), 0);
        comes_true([&] {
            long seen = 0;
            for (const int port : server_ports) {
                for (const log_record& record : records_of(port)) {
                    if (record.text.rfind(tag + "-", 0) != 0)
                        continue;
                    const auto index =
                        static_cast<std::size_t>(std::stoi(record.text.substr(tag.size() + 1)));
                    if (index < found.size() && answered[index] && found[index] == 0) {
                        found[index] = port;
                        ++seen;
                    }
                }
            }
            return seen >= expected;
        });
        for (std::size_t i = 0; i < found.size(); ++i)
            if (!answered[i])
                found[i] = 0;
        return found;
    }

    scratch_file copy{"spread.nft"};
    scratch_file lock{"spread.lock"};

    // The records the server on port has logged by now.
    std::vector<log_record> records_of(int port)
    {
        (void)wait_for_records(*servers[port], SIZE_MAX, milliseconds(1));
        return log_records(*servers[port]);
    }

    // Reads every server's log until the records sent have all come, or the limit; returns each
    // server's records by its port.
    std::map<int, std::vector<log_record>> read_logs(std::size_t count)
    {
        std::map<int, std::vector<log_record>> by_port;
        comes_true([&] {
            std::size_t total = 0;
            for (const int port : server_ports) {
                by_port[port] = records_of(port);
                total += by_port[port].size();
            }
            return total >= count;
        });
        return by_port;
    }

    std::string all_logs()
    {
        std::string text;
        for (const int port : server_ports)
            text += "server on " + std::to_string(port) + ":\n" + servers[port]->out;
        return text;
    }

    std::map<int, running_server*> servers;
};

// Where datagrams come from in a case: a host, its address, and the address they are sent to.
// One datagram from each of 32 fixed source ports, from each sender: the hash of a fixed source
// is fixed, so which servers they reach is the same in every run.
TEST_F(Spread, EveryServerAnswersFromThePublicPortAndLogsEachOnce)
{
    const std::vector<sender> senders = {
        {"first host", first_host, first_address, server_address},
        {"first host to the second address", first_host, first_address, server_other_address},
        {"second host", second_host, second_address, server_address},
        {"the server host on loopback", server_host, "127.0.0.1", "127.0.0.1"},
        {"the server host to its own address", server_host, server_address, server_address},
    };
    std::vector<text_and_address> expected;
    for (std::size_t s = 0; s < senders.size(); ++s) {
        const sender& from = senders[s];
        SCOPED_TRACE(from.name);
        on_host(from.host, [&] {
            for (int i = 0; i < 32; ++i) {
                const peer socket = open_peer(from.source, 40000 + i);
                // A character, not a "s" literal: g++ 12 at -O2 takes a literal before a
                // temporary string for an overlapping copy (-Wrestrict) and warns falsely.
                const std::string payload = 's' + std::to_string(s) + '-' + std::to_string(i);
                send_to(socket, payload, public_port, from.destination);
                const auto answer = receive_from(socket);
                ASSERT_TRUE(answer) << "no answer to " << payload << "\n" << all_logs();
                EXPECT_EQ(answer->payload, payload);
                EXPECT_EQ(answer->address, from.destination);
                EXPECT_EQ(answer->port, public_port) << payload;
                expected.emplace_back(payload, from.source);
            }
        });
    }
    auto by_port = read_logs(expected.size());
    std::vector<text_and_address> logged;
    for (const int port : server_ports) {
        // Each sender's few sources reach every server, not only the senders together.
        for (std::size_t s = 0; s < senders.size(); ++s)
            EXPECT_TRUE(std::any_of(by_port[port].begin(), by_port[port].end(),
                                    [&](const log_record& record) {
                                        return record.text.rfind('s' + std::to_string(s) + "-",
                                                                 0) == 0;
                                    }))
                << "server on " << port << " got nothing from " << senders[s].name;
        const auto fields = texts_and_addresses(by_port[port]);
        logged.insert(logged.end(), fields.begin(), fields.end());
    }
    std::sort(logged.begin(), logged.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logged, expected) << all_logs();
}

// The budget of a source on a servers' port holds through the spread: 20 datagrams in a row get
// 10 answers, as from one server, because all of them reach the same one. The budgeted source
// ports but the public one, which on the server host is the spread's own, and one within.
TEST_F(Spread, KeepsASourceOnTheServersPortsToItsBudget)
{
    std::vector<int> ports;
    for (const auto& c : source_port_cases)
        if (c.verdict == source_verdict::budgeted && c.port != public_port)
            ports.push_back(c.port);
    ports.push_back(10500);
    const std::vector<sender> senders = another_host_and_itself();
    for (const int port : ports) {
        for (const sender& from : senders) {
            SCOPED_TRACE(from.name + ", source port " + std::to_string(port));
            on_host(from.host, [&] {
                const peer socket = open_peer(from.source, port);
                // A character first, for the reason given above.
                for (int i = 0; i < 20; ++i)
                    send_to(socket, 'b' + std::to_string(i), public_port, from.destination);
                EXPECT_EQ(collect(socket, 10).size(), 10u) << all_logs();
            });
        }
    }
}

// Nothing of the spread is tracked, though this host tracks its flows for a firewall of its own:
// no entry for a flood of new sources to fill.
TEST_F(Spread, TracksNoFlowThroughIt)
{
    const outcome firewall = run_with(nft_path,
                                      {"add table ip firewall; add chain ip firewall input { type "
                                       "filter hook input priority filter; }; add rule ip firewall "
                                       "input ct state established,related accept"},
                                      on(server_host, streams_merged()));
    ASSERT_EQ(firewall.status, 0) << firewall.out;
    const std::vector<sender> senders = another_host_and_itself();
    for (const sender& from : senders) {
        SCOPED_TRACE(from.name);
        on_host(from.host, [&] {
            const peer socket = open_peer(from.source, 10700);
            send_to(socket, "untracked", public_port, from.destination);
            ASSERT_TRUE(receive_from(socket)) << all_logs();
        });
    }
    on_host(server_host, [&] {
        const std::string table = read_file("/proc/thread-self/net/nf_conntrack");
        EXPECT_EQ(table.find("port=10700 "), std::string::npos) << table;
    });
}

TEST_F(Spread, ClientGetsItsEchoThroughThePublicPort)
{
    const outcome from_first =
        run_with(client_path, {server_address, "10000"}, on(first_host), "word\n");
    EXPECT_EQ(from_first.out, client_opening + echo_line("word")) << from_first.err;
    EXPECT_EQ(from_first.status, 0);
    const outcome from_itself =
        run_with(client_path, {"127.0.0.1", "10000"}, on(server_host), "self\n");
    EXPECT_EQ(from_itself.out, client_opening + echo_line("self")) << from_itself.err;
    EXPECT_EQ(from_itself.status, 0);
}

// What the rule set must not catch: a broadcast (the server refuses it, and a rewrite would hand
// it to one server), and a datagram the host sends to another host's port 10000.
TEST_F(Spread, LeavesOtherTrafficAlone)
{
    on_host(first_host, [&] {
        const peer socket = open_peer(first_address, 40100);
        const int on = 1;
        ASSERT_EQ(setsockopt(socket.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
        // The same source reaches the same server, which answers in order: an answer to the
        // broadcast would come before the one to the datagram after it.
        send_to(socket, "broadcast", public_port, link_broadcast);
        send_to(socket, "after", public_port, server_address);
        const auto answer = receive_from(socket);
        ASSERT_TRUE(answer) << all_logs();
        EXPECT_EQ(answer->payload, "after") << all_logs();
    });

    peer elsewhere;
    on_host(first_host, [&] { elsewhere = open_peer(first_address, public_port); });
    on_host(server_host, [&] {
        const peer socket = open_peer(server_address, 40101);
        send_to(socket, "elsewhere", public_port, first_address);
    });
    const auto arrived = receive_from(elsewhere);
    ASSERT_TRUE(arrived) << "the datagram to another host's port 10000 did not reach it\n"
                         << all_logs();
    EXPECT_EQ(arrived->payload, "elsewhere");

    // The answer to the broadcast would have come first, so none is logged by now.
    for (const auto& [port, records] : read_logs(1))
        for (const auto& record : records)
            EXPECT_NE(record.text, "broadcast") << port << " logged " << record;
}

// A sender may leave a datagram without checksum (0); the rewrite of its port must not give it
// one that is wrong, which the server host would drop.
TEST_F(Spread, AnswersADatagramWithoutChecksum)
{
    const std::vector<sender> senders = another_host_and_itself();
    for (const sender& from : senders) {
        SCOPED_TRACE(from.name);
        on_host(from.host, [&] {
            for (int i = 0; i < 8; ++i) {
                const peer socket = open_peer(from.source, 40400 + i);
                const int on = 1;
                ASSERT_EQ(setsockopt(socket.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
                const std::string payload = "unchecked-" + std::to_string(i);
                send_to(socket, payload, public_port, from.destination);
                const auto answer = receive_from(socket);
                ASSERT_TRUE(answer) << "no answer to " << payload << "\n" << all_logs();
                EXPECT_EQ(answer->payload, payload);
                EXPECT_EQ(answer->port, public_port);
            }
        });
    }
}

// Every answer from the servers' ports leaves from the public port, so a client asking at one of
// them directly would reject its answer: the rule set refuses such a datagram, and no server sees
// it.
TEST_F(Spread, RefusesTheServersPortsAskedDirectly)
{
    const struct {
        const char* name;
        std::string host;
        const char* destination;
        std::string err;
    } cases[] = {
        {"from another host", first_host, server_address, no_server_on_port},
        {"from the host itself", server_host, "127.0.0.1", send_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int port : server_ports) {
            const outcome result = run_with(client_path, {c.destination, std::to_string(port)},
                                            on(c.host), "direct\n");
            EXPECT_EQ(result.out, client_opening) << port;
            EXPECT_EQ(result.err, c.err) << port;
            EXPECT_EQ(result.status, 1) << port;
        }
    }
    // A datagram through the public port after them: once it is logged, so would they be.
    on_host(first_host, [&] {
        const peer socket = open_peer(first_address, 40300);
        send_to(socket, "after", public_port, server_address);
        ASSERT_TRUE(receive_from(socket)) << all_logs();
    });
    for (const auto& [port, records] : read_logs(1))
        for (const auto& record : records)
            EXPECT_EQ(record.text.find("direct"), std::string::npos)
                << port << " logged " << record;
}

// Both rules that spread, the one for a datagram without checksum and the other, hash the same
// fields alike: each of 32 sources meets one server with a checksum and without.
TEST_F(Spread, SendsADatagramWithoutChecksumToTheServerOfItsSource)
{
    on_host(first_host, [&] {
        for (int i = 0; i < 32; ++i) {
            const peer socket = open_peer(first_address, 40500 + i);
            send_to(socket, "checked-" + std::to_string(i), public_port, server_address);
            ASSERT_TRUE(receive_from(socket)) << all_logs();
            const int on = 1;
            ASSERT_EQ(setsockopt(socket.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
            send_to(socket, "unchecked-" + std::to_string(i), public_port, server_address);
            ASSERT_TRUE(receive_from(socket)) << all_logs();
        }
    });
    const auto by_port = read_logs(64);
    for (int i = 0; i < 32; ++i) {
        std::set<int> met;
        for (const auto& [port, records] : by_port)
            for (const auto& record : records)
                if (record.address == first_address &&
                    (record.text == "checked-" + std::to_string(i) ||
                     record.text == "unchecked-" + std::to_string(i)))
                    met.insert(port);
        EXPECT_EQ(met.size(), 1u) << "source port " << 40500 + i << "\n" << all_logs();
    }
}

// A server that leaves hands its sources to the others, spread over all three, and keeps every
// other source where it was; back, it takes its own again; with none left, a client is told at
// once that no server is there.
TEST_F(Spread, MovesOnlyTheSourcesOfAServerThatLeavesAndBringsThemBack)
{
    const std::vector<int> before = servers_of_sources("in");
    std::map<int, int> count;
    for (const int port : before)
        ++count[port];
    ASSERT_EQ(count[0], 0) << "sources unanswered with every server in\n" << all_logs();
    for (const int port : server_ports)
        ASSERT_GT(count[port], 0) << port << " met no source";

    hook("leave", "10002");
    const std::vector<int> moved = servers_of_sources("out");
    std::map<int, int> taken;
    for (std::size_t i = 0; i < moved.size(); ++i) {
        SCOPED_TRACE("source port " + std::to_string(41000 + i));
        ASSERT_NE(moved[i], 0) << "unanswered with 10002 out\n" << all_logs();
        EXPECT_NE(moved[i], 10002);
        if (before[i] != 10002)
            EXPECT_EQ(moved[i], before[i]) << "a source of a server that stayed moved";
        else
            ++taken[moved[i]];
    }
    for (const int port : {10001, 10003, 10004})
        EXPECT_GT(taken[port], 0) << port << " took none of the sources of 10002";

    hook("join", "10002");
    EXPECT_EQ(servers_of_sources("back"), before) << all_logs();

    for (const int port : server_ports)
        hook("leave", std::to_string(port));
    const outcome none = run_with(client_path, {server_address, "10000"}, on(first_host), "none\n");
    EXPECT_EQ(none.err, no_server_on_port);
    EXPECT_EQ(none.status, 1);
}

// The hook leaves a port outside the spread, and a host without it, as they are.
TEST_F(Spread, HookLeavesAPortOutsideItAndAHostWithoutItAsTheyAre)
{
    const std::vector<std::string> map = {"list", "map", "ip", "udp_echo_spread", "slots"};
    const std::string slots = run_with(nft_path, map, on(server_host, streams_merged())).out;
    hook("leave", "10009");
    hook("join", "10000");
    EXPECT_EQ(run_with(nft_path, map, on(server_host, streams_merged())).out, slots);
    hook("join", "10001", first_host);
    const outcome tables = run_with(nft_path, {"list", "tables"}, on(first_host, streams_merged()));
    EXPECT_EQ(tables.out, "");
}

// Each setup of a host without a copy draws a seed of its own; setting the same host up again
// keeps it.
TEST_F(Spread, DrawsASeedOfItsOwnForEachHost)
{
    const auto seed_of = [](const std::string& path) {
        const std::string text = read_file(path);
        const auto at = text.find("# seed: 0x");
        return at == std::string::npos ? std::string() : text.substr(at, 18);
    };
    std::filesystem::remove(copy.path);
    ASSERT_EQ(spread({"setup"}).status, 0);
    const std::string first = seed_of(copy.path);
    ASSERT_EQ(first.size(), 18u) << read_file(copy.path);
    EXPECT_NE(first, "# seed: 0x5eed0001"); // not the one of the copy removed
    ASSERT_EQ(spread({"setup"}).status, 0);
    EXPECT_EQ(seed_of(copy.path), first);
    const scratch_file other("spread.nft");
    const outcome elsewhere =
        run_spread({"setup", "--file", other.path}, lock.path, on(first_host));
    ASSERT_EQ(elsewhere.status, 0) << elsewhere.err;
    EXPECT_NE(seed_of(other.path), first);
}

// setup says in one line what it loaded: the count, where the seed is kept, the instances put in
// (none here, where no systemd runs them). A set-up that names no count keeps the one the copy
// holds, whichever it is; a count of 1 is one server.
TEST_F(Spread, KeepsTheCountOfTheCopyAndSaysWhatItLoaded)
{
    for (const int count : {2, 8, 1, 4}) {
        SCOPED_TRACE("count " + std::to_string(count));
        const outcome named = spread({"setup", "--servers", std::to_string(count)});
        ASSERT_EQ(named.status, 0) << named.err;
        const outcome kept = spread({"setup"});
        EXPECT_EQ(kept.status, 0) << kept.err;
        EXPECT_EQ(kept.err, "");
        EXPECT_EQ(kept.out, "udp-echo-spread: loaded " + std::to_string(count) + " server" +
                                (count == 1 ? "" : "s") + " (ports 10001 to " +
                                std::to_string(10000 + count) + ") with the seed kept in " +
                                copy.path + "; in it now: none\n");
        EXPECT_NE(read_file(copy.path).find("\n# servers: " + std::to_string(count) + "\n"),
                  std::string::npos);
        const std::string loaded = set_of("servers");
        EXPECT_NE(loaded.find(count == 1 ? "\"elem\": [10001]"
                                         : "[10001, " + std::to_string(10000 + count) + "]"),
                  std::string::npos)
            << loaded;
        if (count == 1) {
            hook("join", "10001");
            const outcome one =
                run_with(client_path, {server_address, "10000"}, on(first_host), "one\n");
            EXPECT_EQ(one.out, client_opening + echo_line("one")) << one.err;
            EXPECT_TRUE(wait_for_records(*servers[10001], 1)) << all_logs();
            const auto records = log_records(*servers[10001]);
            EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const log_record& r) {
                return r.text == "one";
            })) << all_logs();
        }
    }
}

// A damaged copy is refused, with the file and the line, and nothing is changed: neither the
// copy nor the loaded spread, whose record still holds the four servers joined.
TEST_F(Spread, RefusesADamagedCopyAndLeavesTheSpreadAsItWas)
{
    const std::string good = read_file(copy.path);
    const std::string header = good.substr(0, good.find("# servers"));
    const std::string seed = "# seed: 0x5eed0001\n";
    const std::string end = " the loaded spread is left as it was\n";
    const struct {
        const char* name;
        std::string text; // the copy, or none for a folder at its path
        bool folder;
        std::string err;
    } cases[] = {
        {"count lost", header + seed, false,
         copy.path + ", line 3: the count of servers must be here (\"# servers: N\");" + end},
        {"second seed", header + "# servers: 4\n" + seed + seed, false,
         copy.path + ", line 5: a second seed (the first is on line 4);" + end},
        {"empty", "", false, copy.path + " is empty: it holds no count and no seed;" + end},
        {"a folder", "", true, copy.path + " is not a file;" + end},
    };
    const std::string up = set_of("up");
    ASSERT_NE(up.find("[10001, 10002, 10003, 10004]"), std::string::npos) << up;
    const std::string hash = set_of("hash");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(copy.path);
        if (c.folder)
            std::filesystem::create_directory(copy.path);
        else
            write_copy(c.text);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"setup"},
              std::vector<std::string>{"setup", "--servers", "2"}}) {
            const outcome refused = spread(args);
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.out, "");
            EXPECT_EQ(refused.err, "udp-echo-spread: " + c.err);
        }
        if (!c.folder) {
            EXPECT_EQ(read_file(copy.path), c.text);
        }
        EXPECT_EQ(set_of("up"), up);
        EXPECT_EQ(set_of("hash"), hash);
    }
}

// An instance's port is read as the server reads its own: the unit udp-echo-server@010002 runs
// the server on 10002, and its hooks take 10002 out and put it back.
TEST_F(Spread, ReadsAnInstancesPortAsTheServerDoes)
{
    const std::vector<int> before = servers_of_sources("in");
    ASSERT_GT(std::count(before.begin(), before.end(), 10002), 0) << all_logs();
    hook("leave", "010002");
    const std::vector<int> out = servers_of_sources("out");
    EXPECT_EQ(std::count(out.begin(), out.end(), 10002), 0)
        << "sources still on 10002 after leave 010002\n"
        << set_of("up");
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 0) << all_logs();
    hook("join", "010002");
    EXPECT_EQ(servers_of_sources("back"), before) << set_of("up");
}

// Whether the process waits for the lock at path: /proc/locks shows each waiter with "->".
bool waits_for_lock(pid_t pid)
{
    const std::string locks = read_file("/proc/locks");
    std::size_t from = 0;
    for (std::size_t end; (end = locks.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = locks.substr(from, end - from);
        if (line.find("-> FLOCK") != std::string::npos &&
            line.find(" " + std::to_string(pid) + " ") != std::string::npos)
            return true;
    }
    return false;
}

// setup holds the lock from its first read on: one that waits for it while another setup writes
// a copy of another count (here the test, which holds the lock, puts one of 8 in place) reads
// that copy once it has the lock, and loads 8 servers, never the 4 the copy held before.
TEST_F(Spread, HoldsTheLockFromItsFirstReadToItsLastWrite)
{
    const scratch_file eight("spread.nft");
    const outcome written =
        run_spread({"setup", "--servers", "8", "--file", eight.path}, lock.path, on(first_host));
    ASSERT_EQ(written.status, 0) << written.err;
    const int held = open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(held, -1);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    child waiting =
        spawn_with("/usr/bin/env",
                   {"UDP_ECHO_SPREAD_LOCK=" + lock.path, spread_path, "setup", "--file", copy.path},
                   on(server_host));
    stop_at_exit ended{waiting};
    const bool waits = comes_true([&] { return waits_for_lock(waiting.pid); });
    write_copy(read_file(eight.path));
    (void)close(held);
    ASSERT_TRUE(waits) << "setup never waited for the lock\n" << read_file("/proc/locks");
    const std::string out = read_all(waiting.out);
    const std::string err = read_all(waiting.err);
    EXPECT_EQ(wait_exit(waiting), 0) << err;
    EXPECT_NE(out.find("loaded 8 servers"), std::string::npos) << out << err;
    EXPECT_NE(set_of("servers").find("[10001, 10008]"), std::string::npos) << set_of("servers");
    EXPECT_NE(read_file(copy.path).find("\n# servers: 8\n"), std::string::npos);
}

// The hooks never fail: where the lock cannot be opened, or is not had within their wait, they
// exit 0 having changed nothing, and say why on standard error, the unit's journal.
TEST_F(Spread, HooksExitZeroAndSayWhyTheSpreadWasNotChanged)
{
    const std::string up = set_of("up");
    const std::string missing = lock.path + ".d/lock";
    const outcome unopened = run_spread({"leave", "10002"}, missing, on(server_host));
    EXPECT_EQ(unopened.status, 0);
    EXPECT_EQ(unopened.out, "");
    EXPECT_EQ(unopened.err, "udp-echo-spread: leave 10002: the spread was not changed: the lock " +
                                missing + " cannot be opened\n");
    const int held = open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(held, -1);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const outcome unlocked = spread({"leave", "10003"});
    (void)close(held);
    EXPECT_EQ(unlocked.status, 0);
    EXPECT_EQ(unlocked.out, "");
    EXPECT_EQ(unlocked.err, "udp-echo-spread: leave 10003: the spread was not changed: the lock " +
                                lock.path + " was not had in time\n");
    // nft refusing it: as a user without the right to change the firewall, with a lock it may
    // take.
    if (!setpriv_path.empty()) {
        const scratch open_to_all("spread-lock");
        std::filesystem::permissions(open_to_all.path, std::filesystem::perms::all);
        spawn_options as_nobody = on(server_host);
        as_nobody.through.insert(as_nobody.through.end(), {setpriv_path, "--reuid=65534",
                                                           "--regid=65534", "--clear-groups"});
        const outcome refused =
            run_spread({"leave", "10004"}, (open_to_all.path / "lock").string(), as_nobody);
        EXPECT_EQ(refused.status, 0);
        EXPECT_EQ(refused.out, "");
        // The library may say why first, on a line of its own; the command's own line is last.
        const std::size_t last = refused.err.rfind('\n', refused.err.size() - 2);
        EXPECT_EQ(
            refused.err.substr(last == std::string::npos ? 0 : last + 1)
                .rfind("udp-echo-spread: leave 10004: the spread was not changed: nft could not "
                       "list the chains: ",
                       0),
            0u)
            << refused.err;
    }
    EXPECT_EQ(set_of("up"), up);
}

// What the command says of itself, and of a command line it does not take: no network and no
// root needed, since it stops before its lock.
TEST(SpreadCommand, AnswersHelpAndRefusesWhatItDoesNotTake)
{
    if (spread_path.empty())
        SKIP_OR_FAIL_IN_CI("udp-echo-spread was not built: the configure found no libnftables "
                           "(libnftables-dev)");
    const scratch_file lock("spread.lock");
    const outcome help = run_spread({"--help"}, lock.path, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: udp-echo-spread setup [--servers N] [--file PATH] | join "
                             "PORT | leave PORT\n",
                             0),
              0u)
        << help.out;
    const std::string usage =
        "Usage: udp-echo-spread setup [--servers N] [--file PATH] | join PORT | leave PORT\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, usage},
        {{"start"}, usage},
        {{"setup", "--servers", "17"},
         "udp-echo-spread: the count of servers must be 1 to 16, not 17\n"},
        {{"setup", "--servers", "0"},
         "udp-echo-spread: the count of servers must be 1 to 16, not 0\n"},
        {{"setup", "--servers", "4x"},
         "udp-echo-spread: the count of servers must be 1 to 16, not 4x\n"},
        {{"setup", "--servers"},
         "udp-echo-spread: setup takes [--servers N] [--file PATH], not --servers\n"},
        {{"setup", "--force"},
         "udp-echo-spread: setup takes [--servers N] [--file PATH], not --force\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.args));
        const outcome refused = run_spread(c.args, lock.path, {});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, c.err);
    }
    EXPECT_FALSE(std::filesystem::exists(lock.path)) << "a refused command took the lock";
}

// The page's diagnostics, each as its pieces of plain text: what stands between them (\fI...\fP
// in the source) is a placeholder, which any text fills.
std::vector<std::vector<std::string>> page_diagnostics()
{
    std::vector<std::vector<std::string>> entries;
    const std::string page = read_file(SPREAD_MANUAL_SOURCE);
    bool listing = false;
    bool entry = false;
    std::size_t from = 0;
    for (std::size_t end; (end = page.find('\n', from)) != std::string::npos; from = end + 1) {
        std::string line = page.substr(from, end - from);
        if (line.rfind(".SH ", 0) == 0) {
            listing = line == ".SH DIAGNOSTICS";
        } else if (line == ".TP" || line == ".TQ") {
            entry = listing;
        } else if (entry && line.rfind(".B ", 0) == 0) {
            line = line.substr(3);
            for (std::size_t at; (at = line.find("\\-")) != std::string::npos;)
                line.erase(at, 1);
            std::vector<std::string> pieces{""};
            for (std::size_t at = 0; at < line.size();) {
                if (line.compare(at, 3, "\\fI") == 0) {
                    at = line.find("\\fP", at) + 3;
                    pieces.emplace_back();
                } else {
                    pieces.back() += line[at++];
                }
            }
            entries.push_back(pieces);
            entry = false;
        } else {
            entry = false;
        }
    }
    return entries;
}

bool matches(const std::string& message, const std::vector<std::string>& pieces)
{
    if (message.rfind(pieces.front(), 0) != 0)
        return false;
    std::size_t at = pieces.front().size();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::size_t found =
            i + 1 == pieces.size() ? message.rfind(pieces[i]) : message.find(pieces[i], at + 1);
        if (found == std::string::npos || found <= at ||
            (i + 1 == pieces.size() && found + pieces[i].size() != message.size()))
            return false;
        at = found + pieces[i].size();
    }
    return pieces.size() > 1 || at == message.size();
}

// Each message the command prints where no root is needed (its command line, a damaged copy,
// which it reads before it touches the kernel, a lock it cannot open) is one the page lists in
// its DIAGNOSTICS, with its placeholders.
TEST(SpreadCommand, PrintsOnlyMessagesItsPageLists)
{
    if (spread_path.empty())
        SKIP_OR_FAIL_IN_CI("udp-echo-spread was not built: the configure found no libnftables "
                           "(libnftables-dev)");
    const auto entries = page_diagnostics();
    ASSERT_GE(entries.size(), 20u) << "the page's DIAGNOSTICS were not found";
    const scratch_file lock("spread.lock");
    const scratch_file copy("spread.nft");
    const std::string header = write_host_copy("", {4, 1});
    const std::string four_lines = header.substr(0, header.find("# seed"));
    const struct {
        const char* name;
        std::string copy; // the host's copy before the command, if any
        std::vector<std::string> args;
        std::string lock;
    } cases[] = {
        {"usage", "", {"start"}, lock.path},
        {"count", "", {"setup", "--servers", "17"}, lock.path},
        {"option", "", {"setup", "--force"}, lock.path},
        {"empty copy", "", {"setup", "--file", copy.path}, lock.path},
        {"count lost",
         four_lines.substr(0, four_lines.find("# servers")) + "# seed: 0x00000001\n",
         {"setup", "--file", copy.path},
         lock.path},
        {"folder", "/", {"setup", "--file", copy.folder.path.string()}, lock.path},
        {"setup's lock", "", {"setup", "--file", copy.path}, lock.path + ".d/lock"},
        {"hook's lock", "", {"join", "10002"}, lock.path + ".d/lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.copy != "/") {
            std::ofstream file(copy.path, std::ios::trunc);
            file << c.copy;
        }
        const outcome result = run_spread(c.args, c.lock, {});
        ASSERT_FALSE(result.err.empty());
        ASSERT_EQ(result.err.back(), '\n');
        const std::string message = result.err.substr(0, result.err.size() - 1);
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                                [&](const auto& pieces) { return matches(message, pieces); }))
            << "the page does not list \"" << message << "\"";
    }
}

} // namespace
